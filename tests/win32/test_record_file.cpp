// The record on Windows, in a scratch folder: a new file gets its header, a
// row lands whole after another, a row a crash cut short is closed off, a
// file that is not a record is left alone, the check at the start, the
// default place under LOCALAPPDATA, and a second writer waiting its turn.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/record_file.h"
#include "platform/win32/wide_text.h"
#include "stations/record_tail.h"

namespace {

// A folder of its own for each test: the process, a count, and the
// performance counter (Wine hands out the same process numbers run after run).
std::string scratch_folder() {
    static int made = 0;
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"tavorin-record-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made) +
                          L"-" + std::to_wstring(now.QuadPart);
    CreateDirectoryW(folder.c_str(), nullptr);
    return utf8_of(folder);
}

// Removes `folder` and everything in it.
void remove_folder(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_folder(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string contents(const std::string& path) {
    std::ifstream in(wide_of(path).c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream out(wide_of(path).c_str(), std::ios::binary | std::ios::trunc);
    out << text;
}

UnitRecord row(const char* station) {
    UnitRecord r;
    r.time_utc = "2026-03-01T10:00:00Z";
    r.station = station;
    r.adapter_serial = station;
    r.unit = {};
    r.unit.outcome = UnitOutcome::updated;
    snprintf(r.unit.ident_before, sizeof r.unit.ident_before, "(00012:00345) H:0A31 B:0235 S:013E");
    snprintf(r.unit.image, sizeof r.unit.image, "ZT650_EN ver. 01.09");
    r.unit.duration_ms = 41250;
    return r;
}

class RecordFile : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = scratch_folder();
        path = folder + "\\units.csv";
    }
    void TearDown() override { remove_folder(wide_of(folder)); }
    std::string folder, path, error;
};

TEST_F(RecordFile, ANewRecordGetsItsHeaderThenEachRowWhole) {
    ASSERT_EQ(record_append(path, row("FTA1"), &error), RECORD_OK) << error;
    ASSERT_EQ(record_append(path, row("FTB2"), &error), RECORD_OK) << error;
    EXPECT_EQ(contents(path), format_record_header() + format_record_row(row("FTA1")) +
                                  format_record_row(row("FTB2")));
}

TEST_F(RecordFile, WhatAnEarlierEndLeftIsMendedBeforeTheRow) {
    std::string header = format_record_header();
    std::string whole = format_record_row(row("FTA1"));
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"empty file", "", header},
        {"header cut short", header.substr(0, 20), header},
        {"row cut short", header + whole.substr(0, 30),
         header + whole.substr(0, 30) + RECORD_TORN_CLOSE},
        {"row cut inside quotes", header + "2026-03-01T10:00:00Z,\"FT,A",
         header + "2026-03-01T10:00:00Z,\"FT,A" + RECORD_TORN_CLOSE},
        {"whole rows", header + whole, header + whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(path, c.before);
        ASSERT_EQ(record_append(path, row("FTB2"), &error), RECORD_OK) << error;
        EXPECT_EQ(contents(path), c.after + format_record_row(row("FTB2")));
    }
}

TEST_F(RecordFile, AFileThatIsNotARecordIsLeftAlone) {
    put(path, "name,age\r\nann,41\r\n");
    EXPECT_EQ(record_append(path, row("FTA1"), &error), RECORD_FAILED);
    EXPECT_NE(error.find("is not a TAVORIN record"), std::string::npos) << error;
    EXPECT_EQ(record_check(path, &error), RECORD_FAILED);
    EXPECT_EQ(contents(path), "name,age\r\nann,41\r\n");
}

TEST_F(RecordFile, TheCheckAtTheStartMakesTheRecordOrRefusesIt) {
    EXPECT_EQ(record_check(path, &error), RECORD_OK) << error;
    EXPECT_EQ(contents(path), format_record_header());
    // Checked again, a record is left as it is.
    EXPECT_EQ(record_check(path, &error), RECORD_OK) << error;
    EXPECT_EQ(contents(path), format_record_header());

    EXPECT_EQ(record_check(folder, &error), RECORD_FAILED) << "a folder";
    EXPECT_NE(error.find(folder + ": cannot open the record"), std::string::npos) << error;
    EXPECT_EQ(record_check(folder + "\\missing\\units.csv", &error), RECORD_FAILED);
    EXPECT_NE(error.find("cannot open the record"), std::string::npos) << error;
}

TEST_F(RecordFile, TheDefaultRecordIsUnderLocalAppDataItsFoldersMade) {
    std::string base = folder + "\\Local Settings\\Ann";
    SetEnvironmentVariableW(L"LOCALAPPDATA", wide_of(base).c_str());
    std::string place;
    ASSERT_EQ(record_default_path(&place, &error), RECORD_OK) << error;
    EXPECT_EQ(place, base + "\\TAVORIN\\units.csv");
    DWORD attributes = GetFileAttributesW(wide_of(base + "\\TAVORIN").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(record_check(place, &error), RECORD_OK) << error;
}

TEST_F(RecordFile, ASecondWriterWaitsForTheFirstsRowToBeDone) {
    ASSERT_EQ(record_check(path, &error), RECORD_OK) << error;
    // Another bench in the middle of its row: it holds the lock and has
    // written part of it.
    HANDLE other =
        CreateFileW(wide_of(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED whole = {};
    ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    std::string first = format_record_row(row("FTA1"));
    LARGE_INTEGER end = {};
    SetFilePointerEx(other, end, nullptr, FILE_END);
    DWORD n = 0;
    WriteFile(other, first.data(), 10, &n, nullptr);

    std::atomic<bool> done{false};
    RecordStatus status = RECORD_FAILED;
    std::string thread_error;
    std::thread second([&] {
        status = record_append(path, row("FTB2"), &thread_error);
        done = true;
    });
    Sleep(300);
    EXPECT_FALSE(done) << "the second row went in while the first was being written";
    WriteFile(other, first.data() + 10, DWORD(first.size() - 10), &n, nullptr);
    UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(other);
    second.join();
    EXPECT_EQ(status, RECORD_OK) << thread_error;
    EXPECT_EQ(contents(path), format_record_header() + first + format_record_row(row("FTB2")));
}

} // namespace
