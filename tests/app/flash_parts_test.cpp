// The flash's own parts, without a board: the Intel HEX check of a board program, and
// avrdude's output read however it is cut into pieces (a pipe hands it over as it
// comes: a progress bar one '#' at a time, a line cut anywhere). The whole flash runs
// against uno-avr with the real avrdude in tests/avr.
#include "BoardHex.h"
#include "Flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A fault and its details from one read. Which fields of info mean something depends on fault: the
// test looks at dataBytes and endAddress for BOARD_HEX_OK, and at line for a fault that belongs to
// a line.
struct HexRead {
    BoardHexFault fault;
    BoardHexInfo info;
};

// Puts the text in a temporary file, because BoardHexRead takes an open FILE. tmpfile opens in
// binary mode, so the CR LF row reaches the reader with its bytes unchanged on every platform.
// fclose also deletes the file.
HexRead ReadHex(const std::string &text)
{
    FILE *file = tmpfile();
    fwrite(text.data(), 1, text.size(), file);
    // The write leaves the position at the end of the file; without going back to the start the
    // reader would find nothing. C also requires a reposition or flush between writing and reading
    // the same stream.
    rewind(file);
    // Zeroed first, so a field the reader leaves alone compares as 0 and not as stack garbage.
    HexRead read{};
    read.fault = BoardHexRead(file, &read.info);
    fclose(file);
    return read;
}

// Each row is a whole file as text. The good rows pin the byte count and end address; the bad ones
// pin the kind of fault and, where one line is to blame, its number counted from 1.
TEST(BoardHex, ReadsTheRecordsOfABoardProgramAndFindsTheFirstFault)
{
    // The checksum makes all the record's bytes add up to 0 modulo 256: 04+00+00+00+01+02+03+04 is
    // 0x0E, and 0x0E+0xF2 is 0x100. The bad-checksum row ends in F3 instead, which gives 0x101.
    const std::string data = ":0400000001020304F2\n"; // 4 bytes at 0
    const std::string end = ":00000001FF\n";
    struct Case {
        const char *what;
        std::string text;
        BoardHexFault fault;
        // 0 in a faulty row means that no line is to blame (no end record, or no data), and the
        // line is then not checked.
        long line; // of the fault; for a good file: the data bytes
        // One past the last data byte, checked for good files only. Four bytes at 0 end at 4.
        // Segment 0x1000 times 16, or a linear upper half of 1 shifted left by 16, both move the
        // base to 0x10000, so the same record ends at 0x10004.
        long endAddress;
    } cases[] = {
        {"data and the end", data + end, BOARD_HEX_OK, 4, 4},
        {"CR LF line ends, lower-case digits", ":0400000001020304f2\r\n:00000001ff\r\n",
         BOARD_HEX_OK, 4, 4},
        {"blank lines and trailing blanks", "\n" + data + "  \n" + end, BOARD_HEX_OK, 4, 4},
        {"an extended linear address of 0 and a start address",
         ":020000040000FA\n" + data + ":0400000300000000F9\n" + end, BOARD_HEX_OK, 4, 4},
        {"an extended segment address moves the data", ":020000021000EC\n" + data + end,
         BOARD_HEX_OK, 4, 0x10004},
        {"an extended linear address moves the data", ":020000040001F9\n" + data + end,
         BOARD_HEX_OK, 4, 0x10004},
        {"nothing read after the end", data + end + "garbage\n", BOARD_HEX_OK, 4, 4},
        {"no last line end", data + ":00000001FF", BOARD_HEX_OK, 4, 4},
        {"an empty file", "", BOARD_HEX_NO_END, 0, 0},
        {"no end record", data, BOARD_HEX_NO_END, 0, 0},
        {"only the end", end, BOARD_HEX_EMPTY, 0, 0},
        {"text", "hello\n", BOARD_HEX_NO_COLON, 1, 0},
        {"a bad checksum on line 2", data + ":0400000001020304F3\n" + end, BOARD_HEX_BAD_CHECKSUM,
         2, 0},
        {"a digit that is none", ":04000000010203G4F2\n" + end, BOARD_HEX_BAD_DIGITS, 1, 0},
        {"an odd count of digits", ":0400000001020304F\n" + end, BOARD_HEX_BAD_DIGITS, 1, 0},
        {"fewer bytes than the count says", ":05000000010203F2\n" + end, BOARD_HEX_BAD_LENGTH, 1,
         0},
        {"a record too short to be one", ":00\n" + end, BOARD_HEX_BAD_LENGTH, 1, 0},
        {"a line far longer than any record", ":" + std::string(2000, '0') + "\n" + end,
         BOARD_HEX_BAD_LENGTH, 1, 0},
        {"an unknown record type", ":00000006FA\n" + end, BOARD_HEX_BAD_TYPE, 1, 0},
        {"an address record of the wrong length", ":0100000400FB\n" + end, BOARD_HEX_BAD_RECORD, 1,
         0},
        {"an end record with data", ":01000001FFFF\n", BOARD_HEX_BAD_RECORD, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const HexRead read = ReadHex(c.text);
        EXPECT_EQ(read.fault, c.fault) << BoardHexFaultText(read.fault);
        if (c.fault == BOARD_HEX_OK) {
            EXPECT_EQ(read.info.dataBytes, c.line);
            EXPECT_EQ(read.info.endAddress, c.endAddress);
        } else if (c.line > 0) {
            EXPECT_EQ(read.info.line, c.line) << "the message would name the wrong line";
        }
    }
}

// What avrdude 7.1 wrote for a flash of the board program through the Uno's bootloader
// on a pseudo-terminal (its progress bars as they come, without line ends until a bar
// is full).
const char GOOD_FLASH[] =
    "avrdude: setting number of retry attempts to 2\n"
    "avrdude OS error: ioctl(\"TIOCMGET\"): Inappropriate ioctl for device\n"
    "\n"
    "avrdude: AVR device initialized and ready to accept instructions\n"
    "avrdude: device signature = 0x1e950f (probably m328p)\n"
    "avrdude: reading input file quorel-board.hex for flash\n"
    "         with 3876 bytes in 1 section within [0, 0xf23]\n"
    "avrdude: writing 3876 bytes flash ...\n"
    "\n"
    "Writing | ################################################## | 100% 0.42s\n"
    "\n"
    "avrdude: 3876 bytes of flash written\n"
    "avrdude: verifying flash memory against quorel-board.hex\n"
    "\n"
    "Reading | ################################################## | 100% 0.39s\n"
    "\n"
    "avrdude: 3876 bytes of flash verified\n"
    "\n"
    "avrdude done.  Thank you.\n";

// A try the bootloader never answered. The same "programmer is not responding" after writing has
// begun must be read as a cut flash and not as no answer, as the pulled-cable case below checks.
const char NO_SYNC[] = "avrdude error: programmer is not responding\n"
                       "avrdude warning: attempt 2 of 2: not in sync: resp=0x00\n"
                       "avrdude error: unable to open programmer arduino on port /dev/ttyACM0\n";

// One try fed in pieces of `piece` bytes: the phases it went through, in order, and
// whether the percent ever went down within a phase.
struct Fed {
    // Neighbouring entries differ. The phase on entry to Feed is stored first, so back() is valid
    // even if no output was fed.
    std::vector<FlashPhase> phases;
    bool percentFell = false;
    int lastPercent = 0;
};

// Looks at the job only between pieces, so a phase that begins and ends inside one piece is not
// recorded. The piece size must be above 0, or the loop would never advance. The job carries on
// from its present state: call NewJob and FlashPrepare first.
Fed Feed(FlashJob *job, const std::string &text, size_t piece)
{
    Fed fed;
    FlashPhase phase = job->phase;
    int percent = job->percent;
    fed.phases.push_back(phase);
    for (size_t at = 0; at < text.size(); at += piece) {
        // substr stops at the end of the text, so the last piece may be shorter; the length passed
        // on is that of the part, not the piece size.
        const std::string part = text.substr(at, piece);
        FlashTakeOutput(job, part.data(), int(part.size()));
        // The percent is compared only while the phase stays the same, because the verifying bar
        // starts again from a low percent after the writing bar reached 100.
        if (job->phase != phase) {
            phase = job->phase;
            fed.phases.push_back(phase);
        } else if (job->percent < percent) {
            fed.percentFell = true;
        }
        percent = job->percent;
    }
    fed.lastPercent = job->percent;
    return fed;
}

// The tests here share this one job, so each run has to begin with NewJob or it would see the
// phase, fault and output left by the run before.
FlashJob job; // big: one for the tests, as the program keeps its own

void NewJob()
{
    FlashJobInit(&job, "quorel-board.hex", "/dev/ttyACM0");
    // The same size as in GOOD_FLASH; the expected result lines quote it.
    job.hexBytes = 3876;
}

TEST(FlashOutput, AFlashIsFollowedThroughItsPhasesHoweverItsOutputIsCut)
{
    // sizeof counts the closing null, one more than the text's length, so the last size hands over
    // the whole output in a single piece.
    for (size_t piece :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(9), size_t(64), sizeof GOOD_FLASH}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        NewJob();
        const char *argv[PROCESS_ARGS_MAX];
        ASSERT_GT(FlashPrepare(&job, argv), 0);
        const Fed fed = Feed(&job, GOOD_FLASH, piece);
        // Pieces smaller than a line show every phase; a large one, the last.
        if (piece < 10) {
            // FLASH_CONNECTING is the phase after FlashPrepare, before any output has been taken.
            EXPECT_EQ(fed.phases,
                      (std::vector<FlashPhase>{FLASH_CONNECTING, FLASH_WRITING, FLASH_VERIFYING}))
                << "the bar would show the wrong phase";
        }
        // Compares the enumerators by value, so FlashPhase has to list its phases in the order a
        // flash passes through them.
        for (size_t i = 1; i < fed.phases.size(); ++i)
            EXPECT_GT(fed.phases[i], fed.phases[i - 1]) << "the phase would go back";
        EXPECT_EQ(fed.phases.back(), FLASH_VERIFYING);
        EXPECT_FALSE(fed.percentFell) << "the bar would go backwards";
        EXPECT_EQ(fed.lastPercent, 100);
        EXPECT_EQ(FlashEnded(&job, 0), FLASH_NEXT_FINISHED);
        EXPECT_EQ(job.phase, FLASH_DONE);
        EXPECT_STREQ(FlashResultLine(&job), "flashed and verified 3876 bytes on /dev/ttyACM0 (the "
                                            "bootloader answered at 115200 baud)");
    }
}

// Plays avrdude's part for each case: prepare a try, feed its output, report its exit status. Only
// a first try without an answer leads to a second, at the lower baud; the other faults finish the
// flash after one try.
TEST(FlashOutput, EachEndOfATryBecomesItsOneLine)
{
    struct Case {
        const char *what;
        std::vector<std::string> tries; // avrdude's output of each try
        // One status for each entry of tries, as the two are indexed together.
        std::vector<int> statuses;      // and how it ended
        FlashFault fault;
        // The port named here comes from NewJob and not from avrdude's output, which is why the
        // Windows case still expects /dev/ttyACM0.
        std::string line; // the result line
    } cases[] = {
        {"no answer at either baud",
         {NO_SYNC, NO_SYNC},
         {1, 1},
         FLASH_FAULT_NO_ANSWER,
         "no bootloader answered on /dev/ttyACM0; press reset just before flashing, or check "
         "the port"},
        {"the older bootloader answers",
         {NO_SYNC, GOOD_FLASH},
         {1, 0},
         FLASH_OK,
         "flashed and verified 3876 bytes on /dev/ttyACM0 (the bootloader answered at 57600 "
         "baud)"},
        {"Linux: no such device",
         {"avrdude OS error: cannot open port /dev/ttyACM0: No such file or directory\n"},
         {1},
         FLASH_FAULT_NO_PORT,
         "there is no port /dev/ttyACM0: is the board plugged in? (quorel --list-ports lists the "
         "ports)"},
        {"Windows: a COM port that is not there",
         {"avrdude OS error: cannot open port \\\\.\\COM72: The system cannot find the file "
          "specified.\r\n"},
         {1},
         FLASH_FAULT_NO_PORT,
         "there is no port /dev/ttyACM0: is the board plugged in? (quorel --list-ports lists the "
         "ports)"},
        {"another chip",
         {"avrdude: device signature = 0x1e9514 (probably m328)\n"
          "avrdude error: expected signature for ATmega328P is 1E 95 0F\n"},
         {1},
         FLASH_FAULT_SIGNATURE,
         "the chip on /dev/ttyACM0 is not an ATmega328P (its signature reads 0x1e9514); Quorel's "
         "board program is for an Uno, nothing was written"},
        {"the cable pulled while writing",
         {"avrdude: writing 3876 bytes flash ...\n\nWriting | ######"
          "avrdude error: programmer is not responding\n"},
         {1},
         FLASH_FAULT_CUT,
         "the flash on /dev/ttyACM0 was cut off while writing; the bootloader is untouched, so "
         "flash again"},
        {"killed while writing",
         {"avrdude: writing 3876 bytes flash ...\n\nWriting | ######"},
         {PROCESS_KILLED},
         FLASH_FAULT_CUT,
         "the flash on /dev/ttyACM0 was cut off while it ran; the bootloader is untouched, so "
         "flash again"},
        {"a read-back that differs",
         {"avrdude: writing 3876 bytes flash ...\n"
          "avrdude error: verification mismatch, first mismatch at byte 0x0000\n"},
         {1},
         FLASH_FAULT_VERIFY,
         "the flash on /dev/ttyACM0 does not read back as written (verification failed); flash "
         "again"},
        {"no avrdude on PATH",
         {""},
         {PROCESS_NOT_FOUND},
         FLASH_FAULT_NO_AVRDUDE,
         "avrdude is not installed; install it with: sudo apt install avrdude"},
        {"something else, said in avrdude's words",
         {"avrdude error: something new\n"},
         {1},
         FLASH_FAULT_AVRDUDE,
         "avrdude failed on /dev/ttyACM0 (status 1): avrdude error: something new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Once per case and not per try: the job has to remember the first try to move from 115200
        // to 57600 baud.
        NewJob();
        for (size_t i = 0; i < c.tries.size(); ++i) {
            const char *argv[PROCESS_ARGS_MAX];
            ASSERT_GT(FlashPrepare(&job, argv), 0) << "no try " << i + 1;
            // Ties the test to the argument order FlashPrepare builds: the baud has to stay at
            // index 8.
            EXPECT_STREQ(argv[8], i == 0 ? "115200" : "57600") << "the try's baud";
            FlashTakeOutput(&job, c.tries[i].data(), int(c.tries[i].size()));
            const FlashNext next = FlashEnded(&job, c.statuses[i]);
            // With two tries listed, the first must ask for another and the second must finish;
            // with one, that try must finish at once.
            EXPECT_EQ(next, i + 1 < c.tries.size() ? FLASH_NEXT_TRY_AGAIN : FLASH_NEXT_FINISHED);
        }
        EXPECT_EQ(job.fault, c.fault);
        EXPECT_EQ(FlashResultLine(&job), c.line);
        const char *argv[PROCESS_ARGS_MAX];
        EXPECT_EQ(FlashPrepare(&job, argv), -1) << "a finished flash would run avrdude again";
    }
}

// The fault is set by FlashCancelled itself, before the process has ended. The killed status that
// follows must neither start a second try nor replace the Cancel wording with the "cut off while
// it ran" line that PROCESS_KILLED gives in the table above.
TEST(FlashOutput, ACancelBeforeTheEndIsACutAndTheEndAfterItChangesNothing)
{
    NewJob();
    const char *argv[PROCESS_ARGS_MAX];
    ASSERT_GT(FlashPrepare(&job, argv), 0);
    FlashCancelled(&job);
    EXPECT_EQ(job.fault, FLASH_FAULT_CUT);
    EXPECT_EQ(FlashEnded(&job, PROCESS_KILLED), FLASH_NEXT_FINISHED);
    // No output was fed, so the job never reached writing, and the line may say that the board is
    // unchanged.
    EXPECT_STREQ(FlashResultLine(&job), "the flash on /dev/ttyACM0 was stopped by Cancel before "
                                        "anything was written; the board is as it was");
}

} // namespace
