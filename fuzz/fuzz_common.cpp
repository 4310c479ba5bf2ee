/*
 * Supplies an in-memory file that can be opened by path, the list of column names, and two
 * checkers for output text. shared_mem_file creates the one file of the process, and store
 * replaces its content before each use. A failed system call aborts, so no run goes on with a
 * half-written file. The JSON check moves a JsonCursor forward through the text and passes only if
 * it ends exactly at the end.
 */
#include "fuzz_common.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "pml_schema.h"

namespace fuzz {

MemFile& shared_mem_file() {
    static MemFile file = [] {
        MemFile f;
        f.fd = memfd_create("vantrel-fuzz", MFD_CLOEXEC);
        if (f.fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        // The path resolves through the open descriptor, which must therefore stay open as long as
        // the path is used.
        f.path = "/proc/self/fd/" + std::to_string(f.fd);
        return f;
    }();
    return file;
}

void store(MemFile& file, const uint8_t* data, size_t size) {
    // Emptied first, or a shorter input would keep the tail of a longer one before it.
    if (ftruncate(file.fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        // pwrite may write less than asked, so the loop resumes at `done`.
        const ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

const std::vector<std::string>& all_columns() {
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> out;
        for (const pml_schema::ColumnDef& c : pml_schema::kColumns) out.push_back(c.name);
        return out;
    }();
    return kNames;
}

namespace {

// Keeps a reference, so the text must outlive the cursor. A failed step may already have moved
// `i`, even if only past blanks.
struct JsonCursor {
    const std::string& s;
    size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool string() {
        if (!eat('"')) return false;
        while (i < s.size()) {
            // Unsigned, so that bytes from 0x80 up are not mistaken for control characters.
            const unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i >= s.size()) return false;
            const char e = s[i++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i)
                    if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])))
                        return false;
            } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                return false;
            }
        }
        return false;
    }
    bool literal(const char* word) {
        const std::string w(word);
        // Leaves `i` in place on a mismatch, which lets scalar() try its alternatives from the
        // same position.
        if (s.compare(i, w.size(), w) != 0) return false;
        i += w.size();
        return true;
    }
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        size_t digits = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // At least one digit must come before any point. Exponents are not read: in 1e5 only the 1
        // is taken, and the caller then fails on the e.
        if (i == digits) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        return i > start;
    }
    bool scalar() {
        ws();
        if (i < s.size() && s[i] == '"') return string();
        return literal("true") || literal("false") || literal("null") || number();
    }
};

}  // namespace

bool is_flat_json_object(const std::string& text) {
    JsonCursor c{text};
    if (!c.eat('{')) return false;
    if (c.eat('}')) {
        c.ws();
        return c.i == text.size();
    }
    do {
        // A comma must be followed by another member, so {"a":1,} fails here, as does a nested
        // object or array.
        if (!c.string() || !c.eat(':') || !c.scalar()) return false;
    } while (c.eat(','));
    if (!c.eat('}')) return false;
    c.ws();
    return c.i == text.size();
}

bool is_utf8_with_surrogates(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // The lead byte gives the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4, and a stray
        // 0x80 is 0 and fails. Surrogate bytes ED A0 80 pass as an ordinary three-byte form.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace fuzz
