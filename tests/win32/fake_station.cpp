// Test helper: a child that behaves as a station's process might, for the
// bench's process tests. What it does is its arguments, in order:
//
//   say TEXT        writes TEXT and "\n" on its standard output
//   err TEXT        writes TEXT and "\n" on its standard error
//   long N          writes a line of N bytes ("x" each) and "\n"
//   tail TEXT       writes TEXT without a line end
//   echo            copies each line of its standard input to its output,
//                   "got " before it, until "end" (exit 0) or the end of input
//   hold            waits for ever
//   exit N          ends with status N
//
// Started as a station is (`--station SERIAL ...`, whose words it passes
// over), it does what the environment variable FAKE_STATION says, in the
// same words.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

static void put(HANDLE out, const std::string& text) {
    DWORD n = 0;
    WriteFile(out, text.data(), DWORD(text.size()), &n, nullptr);
}

static void echo_input() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[256];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0)
            return;
        pending.append(buffer, got);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "end")
                ExitProcess(0);
            put(GetStdHandle(STD_OUTPUT_HANDLE), "got " + line + "\n");
        }
    }
}

int main(int argc, char** argv) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::vector<std::string> words(argv + 1, argv + argc);
    const char* script = getenv("FAKE_STATION");
    if (script) {
        std::istringstream said(script);
        for (std::string word; said >> word;)
            words.push_back(word);
    }
    for (size_t i = 0; i < words.size(); i++) {
        std::string what = words[i];
        const char* arg = i + 1 < words.size() ? words[i + 1].c_str() : "";
        if (what == "say") {
            put(out, std::string(arg) + "\n");
            i++;
        } else if (what == "err") {
            put(GetStdHandle(STD_ERROR_HANDLE), std::string(arg) + "\n");
            i++;
        } else if (what == "long") {
            put(out, std::string(size_t(atol(arg)), 'x') + "\n");
            i++;
        } else if (what == "tail") {
            put(out, arg);
            i++;
        } else if (what == "echo") {
            echo_input();
        } else if (what == "hold") {
            Sleep(INFINITE);
        } else if (what == "exit") {
            return atoi(arg);
        }
    }
    return 0;
}
