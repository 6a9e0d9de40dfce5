// Window tests need a display: the program runs itself again under xvfb-run, so every test
// gets a virtual X server of its own and never draws on a developer's screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::vector<char*> original(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    if (!std::getenv("QV_WINDOW_TEST_DISPLAY")) {
        ::setenv("QV_WINDOW_TEST_DISPLAY", "1", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("LSAN_OPTIONS", QV_GTK_LSAN, 1);
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24")};
        args.insert(args.end(), original.begin(), original.end());
        args.push_back(nullptr);
        ::execv("/usr/bin/xvfb-run", args.data());
        std::fprintf(stderr, "window tests: cannot run /usr/bin/xvfb-run (%s): install the xvfb package "
                             "(scripts/setup does)\n", std::strerror(errno));
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "window tests: no display under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
