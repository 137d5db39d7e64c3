// Runs the port list's calls as its arguments say, one line of output per call, so that
// a test can drive them in a process of their own (a fresh process is a restart: the
// bindings come back from the settings).
//
//   list=FILE           ComSetPortList from FILE: one device a line, tab-separated
//                       device, stable name, USB id, maker, product, serial number
//   board=ID=NAME       ComNameBoards, adding one name each time
//   variable=PREFIX     ComSetDeviceVariable
//   resolve=N           prints "<device>\t<from>\t<present>" (from: variable, binding,
//                       only-usb, default)
//   describe=N          prints ComDescribePort's line
//   bind=N=DEVICE       ComBindPort; prints its result
//   clear=N             ComBindPort with no device; prints its result
//   bound=N             prints ComBoundDevice's name
//   print               ComPrintPortList
#include "ports.h"
#include "program.h"
#include "serial.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<ComBoardName> boards;
std::vector<std::string> boardTexts;

void copyField(char *to, const std::string &text)
{
    std::snprintf(to, COM_PORT_TEXT, "%s", text.c_str());
}

bool giveList(const std::string &file)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::vector<ComPortInfo> list;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t'))
            fields.push_back(field == "-" ? "" : field);
        fields.resize(6);
        ComPortInfo p{};
        copyField(p.device, fields[0]);
        copyField(p.stableName, fields[1]);
        copyField(p.usbId, fields[2]);
        copyField(p.maker, fields[3]);
        copyField(p.product, fields[4]);
        copyField(p.serialNumber, fields[5]);
        list.push_back(p);
    }
    ComSetPortList(list.data(), static_cast<int>(list.size()));
    return true;
}

const char *fromName(int from)
{
    switch (from) {
    case COM_FROM_VARIABLE:
        return "variable";
    case COM_FROM_BINDING:
        return "binding";
    case COM_FROM_ONLY_USB:
        return "only-usb";
    default:
        return "default";
    }
}

} // namespace

int main(int argc, char **argv)
{
    EngineSetProgramName("ports_probe");
    boardTexts.reserve(static_cast<size_t>(argc) * 2);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string op = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const size_t eq2 = value.find('=');
        const int port = std::atoi(value.c_str());
        const std::string rest = eq2 == std::string::npos ? "" : value.substr(eq2 + 1);
        char text[512];
        if (op == "list") {
            if (!giveList(value)) {
                std::fprintf(stderr, "ports_probe: cannot read %s\n", value.c_str());
                return 2;
            }
        } else if (op == "board") {
            boardTexts.push_back(value.substr(0, eq2));
            boardTexts.push_back(rest);
            boards.clear();
            for (size_t b = 0; b + 1 < boardTexts.size(); b += 2)
                boards.push_back({boardTexts[b].c_str(), boardTexts[b + 1].c_str()});
            ComNameBoards(boards.data(), static_cast<int>(boards.size()));
        } else if (op == "variable") {
            ComSetDeviceVariable(value.c_str());
        } else if (op == "resolve") {
            int from = 0, present = 0;
            int rc = ComResolvePort(port, text, sizeof text, &from, &present);
            std::printf("%s\t%s\t%d\t%d\n", text, fromName(from), present, rc);
        } else if (op == "describe") {
            int rc = ComDescribePort(port, text, sizeof text);
            std::printf("%s\t%d\n", text, rc);
        } else if (op == "bind") {
            std::printf("%d\n", ComBindPort(port, rest.c_str()));
        } else if (op == "clear") {
            std::printf("%d\n", ComBindPort(port, nullptr));
        } else if (op == "bound") {
            int rc = ComBoundDevice(port, text, sizeof text);
            std::printf("%s\t%d\n", text, rc);
        } else if (op == "print") {
            if (ComPrintPortList() != 0)
                return 1;
        } else {
            std::fprintf(stderr, "ports_probe: unknown step %s\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}
