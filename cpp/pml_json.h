// JSON string text, written one way for everything the core writes as JSON: the detail's
// object text, the JSON-lines export and its keys.
#pragma once

#include <cstdint>
#include <string_view>

#include "pml_utils.h"

// What a lone UTF-16 surrogate (stored as its three-byte form) becomes in a JSON string: kept
// as those bytes, as the detail's object text holds it for filters and Python to read back
// losslessly, or written as its \uXXXX escape, so that an exported line stays valid UTF-8.
enum class LoneSurrogates { kKeep, kEscape };

// Appends `text` as the inside of a JSON string the way Python's json.dumps(ensure_ascii=False)
// writes it: a quote and a backslash escaped, the short escapes for the usual control characters
// (\n \r \t \b \f) and \u00XX for the others; every other byte as it is.
template <typename Out>
void append_json_string(Out& out, std::string_view text,
                        LoneSurrogates surrogates = LoneSurrogates::kKeep) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (ch < 0x20) {
            out += "\\u00";
            out += kHex[ch >> 4];
            out += kHex[ch & 0xF];
        } else if (surrogates == LoneSurrogates::kEscape && i + 2 < text.size() &&
                   is_lone_surrogate(text.data() + i)) {
            const uint32_t unit = 0xD000u |
                                  ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
            i += 2;
        } else {
            out += static_cast<char>(ch);
        }
    }
}

// Appends JSON text that holds lone surrogates in their three-byte form (the detail's object
// text) with each escaped as append_json_string escapes it; the rest is JSON already.
template <typename Out>
void append_json_escaping_surrogates(Out& out, std::string_view json) {
    size_t done = 0;
    for (size_t i = 0; i + 2 < json.size(); ++i) {
        if (!is_lone_surrogate(json.data() + i)) continue;
        out.append(json.data() + done, i - done);
        append_json_string(out, json.substr(i, 3), LoneSurrogates::kEscape);
        done = i + 3;
        i += 2;
    }
    out.append(json.data() + done, json.size() - done);
}
