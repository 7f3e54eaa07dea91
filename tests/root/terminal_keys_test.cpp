// Keys typed on the terminal for the save picker: the byte streams a
// terminal sends turned into keys, and the terminal taken and given back.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/terminal_keys.h"
#include "child.h"

namespace {

std::string name(terminal_key k, int digit) {
    switch (k) {
        case TERMINAL_KEY_UP: return "up";
        case TERMINAL_KEY_DOWN: return "down";
        case TERMINAL_KEY_ENTER: return "enter";
        case TERMINAL_KEY_ESCAPE: return "escape";
        case TERMINAL_KEY_DIGIT: return std::to_string(digit);
    }
    return "?";
}

void collect(void* user, terminal_key k, int digit) {
    static_cast<std::vector<std::string>*>(user)->push_back(name(k, digit));
}

// Each row: the reads (an empty one is a poll that found nothing).
TEST(TerminalKeys, BytesBecomeKeys) {
    const struct {
        std::vector<std::string> reads;
        std::vector<std::string> keys;
    } rows[] = {
        {{"\x1b[A\x1b[B\x1bOA"}, {"up", "down", "up"}},
        {{"12\r"}, {"1", "2", "enter"}},
        {{"\n"}, {"enter"}},
        {{"\x1b", ""}, {"escape"}},
        {{"\x1b", "[B"}, {"down"}},
        {{"\x1bx"}, {"escape"}},
        {{"\x1b\x1b", ""}, {"escape", "escape"}},
        {{"\x1b[C", "q", ""}, {}},
    };
    for (const auto& r : rows) {
        terminal_key_parser p;
        std::vector<std::string> got;
        for (const std::string& read : r.reads)
            terminal_key_feed(&p, read.data(), (int)read.size(), read.empty(), collect, &got);
        std::string shown;
        for (const std::string& read : r.reads) shown += "[" + read + "]";
        EXPECT_EQ(got, r.keys) << shown;
    }
}

// On a terminal of its own the process takes the keys (no echo, no line
// wait), reads them as they come and gives the terminal back as it was.
TEST(TerminalKeys, TakesTheTerminalAndGivesItBack) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int st = kt::in_child([&] {
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0) _exit(3);
        struct termios before;
        tcgetattr(0, &before);
        if (!terminal_keys_open()) _exit(4);
        struct termios taken;
        tcgetattr(0, &taken);
        if (taken.c_lflag & (ECHO | ICANON)) _exit(5);
        const std::string typed = "\x1b[B3\r\x1b";
        if (write(master, typed.data(), typed.size()) != (ssize_t)typed.size()) _exit(6);
        std::vector<std::string> got;
        for (int i = 0; i < 2000 && got.size() < 4; i++) {
            terminal_keys_poll(collect, &got);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (got != std::vector<std::string>{"down", "3", "enter", "escape"}) _exit(7);
        terminal_keys_close();
        struct termios after;
        tcgetattr(0, &after);
        if (after.c_lflag != before.c_lflag || terminal_keys_are_open()) _exit(8);
    });
    close(master);
    close(slave);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Standard input that is no terminal is left alone.
TEST(TerminalKeys, NoTerminalNoKeys) {
    const int st = kt::in_child([] {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0 || dup2(pipe_ends[0], 0) < 0) _exit(3);
        if (terminal_keys_open()) _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
