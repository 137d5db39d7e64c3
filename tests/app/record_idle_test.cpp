// The recording when nothing comes from the board: a file removed while no rows come
// must still stop the recording, and a command the port refused (no board connected)
// is no row, since it never reached the board. Against the real recorder thread, a
// real file and a real pseudo-terminal.
#include "Record.h"
#include "Uno.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string TempFolder()
{
    char dir[] = "/tmp/quorel-record-idle-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    return dir;
}

std::vector<std::string> Lines(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(RecordIdle, AFileRemovedWhileNoRowsComeStopsTheRecording)
{
    auto dev = std::make_unique<UnoDevice>(); // never connected: no rows come
    auto rec = std::make_unique<Recorder>();
    const std::string folder = TempFolder(), path = folder + "/idle.csv";
    ASSERT_EQ(RecordStart(rec.get(), dev.get(), path.c_str()), 0) << rec->message;
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(unlink(path.c_str()), 0);
    CaptureFd err(2);
    // Within about a second, as a file that vanishes while rows come.
    const bool stopped = WaitFor([&] { return rec->state.load() == RECORD_FAILED; }, 3s);
    const std::string said = err.Stop();
    EXPECT_TRUE(stopped) << "the recording's file was removed while the board sent nothing, "
                            "and the panel still says it records to it";
    EXPECT_NE(std::string(rec->message).find("removed or replaced"), std::string::npos)
        << rec->message;
    EXPECT_NE(said.find("removed or replaced"), std::string::npos) << said;
    RecordStop(rec.get());
    rmdir(folder.c_str());
}

TEST(RecordIdle, ACommandThePortRefusedIsNoRow)
{
    auto dev = std::make_unique<UnoDevice>();
    dev->port = 8;
    auto rec = std::make_unique<Recorder>();
    const std::string folder = TempFolder(), path = folder + "/commands.csv";
    ASSERT_EQ(RecordStart(rec.get(), dev.get(), path.c_str()), 0) << rec->message;
    // Not connected: the port refuses the write.
    const char refused[2] = {char(UNO_CMD_PWM), char(5)};
    UnoWrite(dev.get(), refused, 2);
    // Connected to a board on a pseudo-terminal: this one goes out.
    Pty pty;
    setenv("QUOREL_COM8", pty.Slave().c_str(), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(UnoConnect(dev.get()), 0);
    const char sent[2] = {char(UNO_CMD_PWM), char(9)};
    UnoWrite(dev.get(), sent, 2);
    UnoSetStreaming(dev.get(), 0);
    UnoDisconnect(dev.get());
    // And once more after the disconnect: refused again.
    const char late[2] = {char(UNO_CMD_OUTPUTS), char(3)};
    UnoWrite(dev.get(), late, 2);
    UnoSetStreaming(dev.get(), 0);
    testing::internal::GetCapturedStdout();
    unsetenv("QUOREL_COM8");
    RecordStop(rec.get());
    ASSERT_EQ(rec->state.load(), RECORD_IDLE) << rec->message;

    std::vector<std::string> commands;
    const std::vector<std::string> lines = Lines(path);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 1; i < lines.size(); ++i) // after the header
        if (const std::string &line = lines[i]; line.find(",command,") != std::string::npos)
            commands.push_back(line.substr(line.find(",command,") + 1));
    EXPECT_EQ(commands, std::vector<std::string>{"command,,,,,,,,PWM,9"})
        << "the recording holds commands that never reached the board (sent while "
           "disconnected), or lacks the one that did";
    unlink(path.c_str());
    rmdir(folder.c_str());
}

} // namespace
