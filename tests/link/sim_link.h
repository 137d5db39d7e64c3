// What the link tests against uno-sim share: the fixture that starts the simulator
// and points COM5 at it, and the frames the simulator logs for commands.
#ifndef QUOREL_TESTS_SIM_LINK_H
#define QUOREL_TESTS_SIM_LINK_H

#include "link_fixture.h"
#include "sim_board.h"

#include <memory>

namespace linktest {

// The simulator's readings as start options.
inline std::vector<std::string> Shows(const Readings &r, std::vector<std::string> more = {})
{
    std::vector<std::string> o = {"--key",    std::to_string(r.key),
                                  "--analog", std::to_string(r.analog),
                                  "--status", std::to_string(r.status)};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// The frame the simulator logs for a command.
inline std::string FrameOf(const std::string &cmd)
{
    return cmd.substr(0, 1) + " " + Hex(cmd.substr(1));
}

inline const Readings FIRST{683, 461, 0x0E};
inline const Readings SECOND{100, 200, 0x01};

class SimLink : public Link {
protected:
    void TearDown() override
    {
        Link::TearDown(); // the poller first, so the board's exit is no hang-up to it
        sim.reset();
    }
    SimBoard &Start(const std::vector<std::string> &options)
    {
        sim = std::make_unique<SimBoard>(options);
        Attach(sim->Device());
        return *sim;
    }
    // The simulator shows these readings from now on.
    void Shift(const Readings &r)
    {
        ASSERT_TRUE(sim->TellAndWait("key " + std::to_string(r.key)));
        ASSERT_TRUE(sim->TellAndWait("analog " + std::to_string(r.analog)));
        ASSERT_TRUE(sim->TellAndWait("status " + std::to_string(r.status)));
    }
    // The frames other than status requests, replies, notes, opens and closes.
    std::vector<std::string> Commands()
    {
        std::vector<std::string> out;
        for (const std::string &t : sim->Texts(false))
            if (t != "open" && t != "close")
                out.push_back(t);
        return out;
    }

    std::unique_ptr<SimBoard> sim;
};

} // namespace linktest

#endif
