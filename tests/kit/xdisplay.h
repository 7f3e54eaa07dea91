// A display of the test's own for window tests: Debian's Xvfb on a free
// display number (it picks one and says which), and what a person does to
// a window through the X server: keys and the mouse by XTest, a resize, a
// hide and show, the window manager's close, and a screenshot taken by the
// server with xwd. Link with X11 and Xtst.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kt {

struct screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top down
    uint32_t at(int x, int y) const {
        const uint8_t* p = &rgb[((size_t)y * width + x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }
};

class XDisplay {
public:
    // Starts the server (a screen of width x height); empty name() when it
    // could not start. Servers started at once may race for a number; the
    // one that lost tries again.
    explicit XDisplay(int width = 2048, int height = 2048) {
        for (int attempt = 0; attempt < 5 && !dpy_; attempt++) start(width, height);
    }
    ~XDisplay() { stop(); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; }

    // A top-level window by its title; 0 when none has it.
    Window find(const std::string& title) {
        Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; i++) {
            char* name = nullptr;
            if (XFetchName(dpy_, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    Window wait_for(const std::string& title, std::chrono::seconds cap = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + cap;
        for (;;) {
            if (Window w = find(title)) return w;
            if (std::chrono::steady_clock::now() > end) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void key(const char* keysym, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XStringToKeysym(keysym)), down, 0);
        XSync(dpy_, False);
    }
    // The pointer to a place of the window, then its left button.
    void point(Window w, int x, int y) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(dpy_, -1, rx, ry, 0);
        XSync(dpy_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(dpy_, 1, down, 0);
        XSync(dpy_, False);
    }
    void move_resize(Window w, int x, int y, unsigned width, unsigned height) {
        XMoveResizeWindow(dpy_, w, x, y, width, height);
        XSync(dpy_, False);
    }
    // Without a window manager a window shown again gets the keyboard's
    // focus back only by asking for it.
    void hide(Window w, bool hidden) {
        if (hidden) {
            XUnmapWindow(dpy_, w);
        } else {
            XMapWindow(dpy_, w);
            XSync(dpy_, False);
            XWindowAttributes a{};
            for (int i = 0; i < 200 && XGetWindowAttributes(dpy_, w, &a) && a.map_state != IsViewable; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
        }
        XSync(dpy_, False);
    }
    // What a window manager sends when the close button is pressed.
    void close_window(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &e);
        XSync(dpy_, False);
    }

    // The window's pixels as the server has them, through xwd.
    screenshot shot(Window w) {
        screenshot s;
        const std::string cmd = "xwd -silent -display " + name_ + " -id " + std::to_string(w);
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return s;
        std::string bytes;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) bytes.append(buf, n);
        pclose(p);
        // The XWD header: 25 big-endian words, the name, the colour map.
        auto word = [&](size_t i) {
            const uint8_t* b = (const uint8_t*)bytes.data() + 4 * i;
            return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        };
        if (bytes.size() < 100 || word(11) != 32) return s;
        const uint32_t header = word(0), ncolors = word(19), per_line = word(12), lsb = word(7) == 0;
        const size_t at = header + (size_t)ncolors * 12;
        const int width = (int)word(4), height = (int)word(5);
        if (bytes.size() < at + (size_t)per_line * height) return s;
        s.width = width;
        s.height = height;
        s.rgb.resize((size_t)width * height * 3);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const uint8_t* b = (const uint8_t*)bytes.data() + at + (size_t)y * per_line + 4 * x;
                const uint32_t v = lsb ? (uint32_t)b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24
                                       : (uint32_t)b[3] | b[2] << 8 | b[1] << 16 | (uint32_t)b[0] << 24;
                uint8_t* d = &s.rgb[((size_t)y * width + x) * 3];
                d[0] = (v >> 16) & 0xFF;
                d[1] = (v >> 8) & 0xFF;
                d[2] = v & 0xFF;
            }
        return s;
    }

private:
    void start(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = "";
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n > 0) {
            buf[n] = 0;
            name_ = ":" + std::to_string(atoi(buf));
            dpy_ = XOpenDisplay(name_.c_str());
        }
        if (!dpy_) stop();
    }
    void stop() {
        if (dpy_) XCloseDisplay(dpy_);
        dpy_ = nullptr;
        name_.clear();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string name_;
    Display* dpy_ = nullptr;
};

}  // namespace kt
