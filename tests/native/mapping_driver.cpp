// Checks the file-mapping layer on its own, without Python or PCRE2; scripts/cross_check.sh builds
// it natively and for Windows. Maps a file and compares its size and bytes, checks the messages
// for a missing file, a directory, an empty file, a NUL byte and a name that is not UTF-8, and
// sees a grown file, and a path that names another file or none, as changed. On POSIX systems it
// also reads mapped files that were cut short, the last of more mappings than one block of the
// fault handler's table holds: the pages past the cut read as zeros instead of raising SIGBUS,
// and the file counts as changed.
// Run it in a scratch directory: it creates and removes files named md_* there. Prints each
// failed check and exits non-zero if any failed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pml_mapping.h"

namespace fs = std::filesystem;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The message of opening `path`, or "" when it opens.
std::string open_error(const std::string& path) {
    try {
        MappedFile file(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void expect_error(const std::string& path, const std::string& message) {
    const std::string got = open_error(path);
    check(got == message,
          "opening '" + printable_path(path) + "': got '" + got + "', want '" + message + "'");
}

void mapped_bytes() {
    const std::vector<uint8_t> bytes = pattern(10000);
    write_file("md_data.bin", bytes);
    {
        MappedFile file("md_data.bin");
        check(file.size() == 10000, "size of the mapped file");
        check(std::memcmp(file.data(), bytes.data(), bytes.size()) == 0,
              "bytes of the mapped file");
        check(!file.changed(), "an untouched file is unchanged");
        write_file("md_data.bin", pattern(100), true);
        check(file.changed(), "a grown file is changed");
        std::string message;
        try {
            file.check_unchanged();
        } catch (const FileChangedError& e) {
            message = e.what();
        }
        check(message == "File changed while it was read: md_data.bin",
              "message of a changed file: '" + message + "'");
    }
    fs::remove("md_data.bin");
}

#ifndef _WIN32
// The mapping holds no handle on the file, so a change is seen by the path: another file put in
// its place, or none, is a change even when size and time agree. (Windows refuses to replace or
// remove a file that has a mapped view.)
void replaced_files() {
    write_file("md_old.bin", pattern(4096));
    MappedFile file("md_old.bin");
    check(!file.changed(), "an untouched file is unchanged");
    write_file("md_new.bin", pattern(4096));
    fs::last_write_time("md_new.bin", fs::last_write_time("md_old.bin"));
    fs::rename("md_new.bin", "md_old.bin");
    check(file.changed(), "a file replaced by another is changed");
    check(std::memcmp(file.data(), pattern(4096).data(), 4096) == 0, "the mapped bytes stay");
    fs::remove("md_old.bin");
    check(file.changed(), "a removed file is changed");
}
#endif

void refused_paths() {
    expect_error("md_missing.bin", "Cannot open file: md_missing.bin: No such file or directory");
    fs::create_directory("md_dir");
    expect_error("md_dir", "Cannot open file: md_dir: Is a directory");
    fs::remove("md_dir");
    write_file("md_empty.bin", {});
    expect_error("md_empty.bin", "File is empty: md_empty.bin");
    fs::remove("md_empty.bin");
    expect_error(std::string("md_\0x", 5), "Cannot open file: md_\\0x: the path holds a NUL byte");
#ifdef _WIN32
    expect_error("md_\xFF.bin", "Cannot open file: md_\\xFF.bin: the name is not valid UTF-8");
#else
    expect_error("md_\xFF.bin", "Cannot open file: md_\\xFF.bin: No such file or directory");
#endif
}

#ifndef _WIN32
// Cut to one byte under the mapping: the first page still holds the file's byte and zeros, the
// later pages would fault.
void cut_under_the_mapping() {
    const std::vector<uint8_t> bytes = pattern(5 * 65536);
    write_file("md_cut.bin", bytes);
    {
        MappedFile file("md_cut.bin");
        fs::resize_file("md_cut.bin", 1);
        unsigned sum = 0;
        for (int64_t i = 0; i < file.size(); i += 997) sum += file.data()[i];
        check(file.data()[0] == bytes[0], "the byte before the cut");
        check(sum == bytes[0], "zeros past the cut");
        check(file.changed(), "a cut file is changed");
    }
    fs::remove("md_cut.bin");
}

// More mappings than a block of the fault handler's table holds: the last one is guarded too.
void cut_under_many_mappings() {
    const std::vector<uint8_t> bytes = pattern(3 * 65536);
    write_file("md_many.bin", bytes);
    {
        std::vector<std::unique_ptr<MappedFile>> files;
        for (int k = 0; k < 1500; ++k) files.push_back(std::make_unique<MappedFile>("md_many.bin"));
        fs::resize_file("md_many.bin", 1);
        const MappedFile& last = *files.back();
        check(last.data()[2 * 65536] == 0, "zeros past the cut of the last mapping");
        check(last.changed(), "the last mapping's file is changed");
    }
    fs::remove("md_many.bin");
}
#endif

}  // namespace

int main() {
    mapped_bytes();
    refused_paths();
#ifndef _WIN32
    replaced_files();
    cut_under_the_mapping();
    cut_under_many_mappings();
#endif
    if (failures == 0) std::printf("mapping_driver: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
