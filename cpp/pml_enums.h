// Windows numbers shown as words in detail texts: access masks, create options and
// dispositions, share modes, attributes, page protections, I/O flags and account SIDs.
// Every function is pure and reads only the constant tables below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pml_utils.h"

// Turns raw numbers into display text by walking tables of value and name pairs. A formatter hands
// its table to one of three helpers: lookup_name matches a whole value, list_set_bits names the
// set bits, and list_access_mask names bits and removes them as it goes. Row order is therefore
// part of the result, both for the order of the words and, with access masks, for which name wins.
// A value with no match comes back from the first two helpers as nullptr or empty text, and their
// callers choose the fallback, while list_access_mask writes its own.
struct FlagName {
    // A complete number when the table is read by lookup_name, but a set of one or more bits when
    // it is read by the two listing functions.
    uint32_t value;
    // Points at a string literal in every table here, so a returned pointer stays valid for the
    // whole run and is not freed.
    const char* name;
};

// Holds marks of one character; the marks that need more than one are FlagName rows in
// kAttrSuffixes.
struct AttrLetter {
    uint32_t bit;
    char letter;  // 0: the bit has no letter
};

// Takes the array by reference, so the count comes from its type and follows the table when rows
// are added. Passing a plain pointer does not compile.
template <size_t N>
constexpr size_t table_len(const FlagName (&)[N]) {
    return N;
}

// The format must consume exactly one unsigned 32-bit value. snprintf cuts longer output at 31
// characters; the longest text made here, "None 0x" plus eight digits, has 15.
inline std::string hex_text(const char* fmt, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// The separator depends on the text already present, so callers start with an empty string and get
// no leading comma.
inline void append_joined(std::string& out, const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
}

// Rows are tried in order; a row whose bits are all still set is named and consumes them,
// so composite rows placed first win over their single-bit parts. Leftover bits are dropped.
inline std::string list_access_mask(uint32_t mask, const FlagName* rows, size_t count) {
    // A working copy, because the fallback below still prints the mask as it was passed in.
    uint32_t rem = mask;
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // All bits of the row must still be unclaimed; a partial overlap does not count. A row
        // with value 0 would match every mask, so these tables must not contain one.
        if ((rem & rows[i].value) == rows[i].value) {
            append_joined(out, rows[i].name);
            // Removing the named bits keeps the later single-bit rows from repeating them. With
            // registry mask 0x20019, "Read" takes everything, so "Query Value" and "Read Control"
            // do not follow.
            rem &= ~rows[i].value;
        }
    }
    // Reached when no row matched; a mask of 0 gives "None 0x0".
    if (out.empty()) return hex_text("None 0x%x", mask);
    return out;
}

// Names of every row whose bit (or bits) is set, in row order, joined with ", ".
inline std::string list_set_bits(uint32_t value, const FlagName* rows, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // The zero test is needed because a row of value 0 would otherwise match every number.
        // Nothing is consumed here, so rows that share bits can both be listed.
        if (rows[i].value != 0 && (value & rows[i].value) == rows[i].value) {
            append_joined(out, rows[i].name);
        }
    }
    return out;
}

// Compares whole values, not bits, and the first equal row wins. Callers must handle the nullptr
// that means no row matched.
inline const char* lookup_name(uint32_t value, const FlagName* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].value == value) return rows[i].name;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Create disposition, open result, section synchronisation type

constexpr FlagName kFsDispositions[] = {
    {0, "Supersede"}, {1, "Open"},      {2, "Create"},
    {3, "OpenIf"},    {4, "Overwrite"}, {5, "OverwriteIf"},
};

inline std::string fs_disposition_name(uint32_t d) {
    const char* name = lookup_name(d, kFsDispositions, table_len(kFsDispositions));
    // The null check must come first, since a std::string cannot be built from nullptr. An unnamed
    // value such as 9 is shown in decimal as "9".
    return name ? std::string(name) : std::to_string(d);
}

constexpr FlagName kFsOpenResults[] = {
    {0, "Superseded"},  {1, "Opened"}, {2, "Created"},
    {3, "Overwritten"}, {4, "Exists"}, {5, "DoesNotExist"},
};

inline std::string fs_open_result_name(uint32_t r) {
    const char* name = lookup_name(r, kFsOpenResults, table_len(kFsOpenResults));
    return name ? std::string(name) : std::string("<unknown>");
}

constexpr FlagName kSyncTypes[] = {
    {0, "SyncTypeOther"},
    {1, "SyncTypeCreateSection"},
    {2, "SyncTypeCloseSection"},
};

// nullptr for a type without a name; the caller then writes "SyncType<n>".
inline const char* sync_type_name(uint32_t t) {
    return lookup_name(t, kSyncTypes, table_len(kSyncTypes));
}

// ---------------------------------------------------------------------------------------------
// File desired access

// Masks that are shown by one name when they are the whole value.
constexpr FlagName kFileAccessWhole[] = {
    {0x1F01FF, "All Access"},           {0xC0000000, "Generic Read/Write"},
    {0x12019F, "Generic Read/Write"},   {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"}, {0xA0000000, "Generic Read/Execute"},
    {0x1200A9, "Generic Read/Execute"}, {0x80000000, "Generic Read"},
    {0x120089, "Generic Read"},         {0x40000000, "Generic Write"},
    {0x120116, "Generic Write"},        {0x20000000, "Generic Execute"},
    {0x1200A0, "Generic Execute"},      {0x10000000, "Generic All"},
};

// Composite rows stand above their parts. For 0x130089 the row 0x120089 matches first and leaves
// 0x10000, which gives "Generic Read, Delete"; with the single bits on top the same mask would be
// spelled out right by right.
constexpr FlagName kFileAccessRows[] = {
    {0xC0000000, "Generic Read/Write"},
    {0x0012019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x001200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x10000000, "Generic All"},
    {0x02000000, "Maximum Allowed"},
    {0x01000000, "Access System Security"},
    {0x001F01FF, "All Access"},
    {0x00120116, "Generic Write"},
    {0x00120089, "Generic Read"},
    {0x001200A0, "Generic Execute"},
    {0x00000001, "Read Data/List Directory"},
    {0x00000002, "Write Data/Add File"},
    {0x00000004, "Append Data/Add Subdirectory/Create Pipe Instance"},
    {0x00000008, "Read EA"},
    {0x00000010, "Write EA"},
    {0x00000020, "Execute/Traverse"},
    {0x00000040, "Delete Child"},
    {0x00000080, "Read Attributes"},
    {0x00000100, "Write Attributes"},
    {0x00010000, "Delete"},
    {0x00020000, "Read Control"},
    {0x00040000, "Write DAC"},
    {0x00080000, "Write Owner"},
    {0x00100000, "Synchronize"},
};

inline std::string format_file_desired_access(uint32_t mask) {
    // The whole-value table has to be asked first. In the row walk 0x1F01FF would lose 0x12019F to
    // "Generic Read/Write" and have its remaining bits listed one by one, instead of reading "All
    // Access".
    const char* whole = lookup_name(mask, kFileAccessWhole, table_len(kFileAccessWhole));
    if (whole) return whole;
    return list_access_mask(mask, kFileAccessRows, table_len(kFileAccessRows));
}

// ---------------------------------------------------------------------------------------------
// Create options, share mode, attributes

constexpr FlagName kFileOptions[] = {
    {0x000001, "Directory"},
    {0x000002, "Write Through"},
    {0x000004, "Sequential Access"},
    {0x000008, "No Buffering"},
    {0x000010, "Synchronous IO Alert"},
    {0x000020, "Synchronous IO Non-Alert"},
    {0x000040, "Non-Directory File"},
    {0x000080, "Create Tree Connection"},
    {0x000100, "Complete If Oplocked"},
    {0x000200, "No EA Knowledge"},
    {0x000400, "Open for Recovery"},
    {0x000800, "Random Access"},
    {0x001000, "Delete On Close"},
    {0x002000, "Open By ID"},
    {0x004000, "Open For Backup"},
    {0x008000, "No Compression"},
    {0x100000, "Reserve OpFilter"},
    {0x200000, "Open Reparse Point"},
    {0x400000, "Open No Recall"},
    {0x800000, "Open For Free Space Query"},
    {0x010000, "Open Requiring Oplock"},
    {0x020000, "Disallow Exclusive"},
};

inline std::string format_file_options(uint32_t opts) {
    std::string out = list_set_bits(opts, kFileOptions, table_len(kFileOptions));
    // Hex appears only when no bit has a name; unnamed bits next to a named one are dropped, and 0
    // gives empty text. The rows cover the low 24 bits, so 0x01000000 alone becomes "0x1000000",
    // while 0x60 becomes "Synchronous IO Non-Alert, Non-Directory File".
    if (out.empty() && opts != 0) return hex_text("0x%x", opts);
    return out;
}

constexpr FlagName kShareModes[] = {
    {0x1, "Read"},
    {0x2, "Write"},
    {0x4, "Delete"},
};

inline std::string format_file_share_mode(uint32_t mode) {
    // Zero is a real share mode with its own word, so it must be handled before the empty-list
    // fallback, which would print "0x0".
    if (mode == 0) return "None";
    std::string out = list_set_bits(mode, kShareModes, table_len(kShareModes));
    if (out.empty()) return hex_text("0x%x", mode);
    return out;
}

// Row order is the order of the letters in the output. Of the rows with letter 0, 0x0080, 0x0200,
// 0x0400 and 0x2000 get their mark from kAttrSuffixes.
constexpr AttrLetter kAttrLetters[] = {
    {0x0001, 'R'}, {0x0002, 'H'}, {0x0004, 'S'}, {0x0008, 0}, {0x0010, 'D'}, {0x0020, 'A'},
    {0x0040, 'T'}, {0x0080, 0},   {0x0100, 0},   {0x0200, 0}, {0x0400, 0},   {0x0800, 'C'},
    {0x1000, 'O'}, {0x2000, 0},   {0x4000, 'E'}, {0x8000, 0},
};

// Multi-letter marks written after the single letters, in this order.
constexpr FlagName kAttrSuffixes[] = {
    {0x0080, "N"},
    {0x2000, "NCI"},
    {0x0200, "SF"},
    {0x0400, "RP"},
};

// Marks are joined without a separator: 0x2021 gives R, then A, then the suffix NCI, so "RANCI".
inline std::string format_file_attributes(uint32_t attr) {
    if (attr == 0) return "n/a";
    std::string out;
    for (const AttrLetter& row : kAttrLetters) {
        if (row.letter != 0 && (attr & row.bit) != 0) out += row.letter;
    }
    for (const FlagName& row : kAttrSuffixes) {
        if ((attr & row.value) != 0) out += row.name;
    }
    // Left for values made only of bits without a mark, such as 0x100; in 0x101 that bit is
    // dropped and the text is "R".
    if (out.empty()) return hex_text("0x%x", attr);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Section page protection, read/write I/O flags

constexpr FlagName kPageProtExec[] = {
    {0x10, "PAGE_EXECUTE"},
    {0x20, "PAGE_EXECUTE_READ"},
    {0x40, "PAGE_EXECUTE_READWRITE"},
    {0x80, "PAGE_EXECUTE_WRITECOPY"},
};

// Matched as a complete low nibble, so a combination such as 0x3 has no name.
constexpr FlagName kPageProtPlain[] = {
    {0x1, "PAGE_NOACCESS"},
    {0x2, "PAGE_READONLY"},
    {0x4, "PAGE_READWRITE"},
    {0x8, "PAGE_WRITECOPY"},
};

constexpr uint32_t kPageNoCache = 0x200;

inline std::string format_section_page_protection(uint32_t prot_info) {
    // Execute protections sit in bits 4 to 7 and take precedence: when any of them is set, the low
    // nibble is not looked at.
    const uint32_t exec_bits = prot_info & 0xF0;
    const char* name = nullptr;
    if (exec_bits != 0) {
        for (const FlagName& row : kPageProtExec) {
            // Rows ascend, so the lowest execute bit decides if several are set.
            if ((exec_bits & row.value) != 0) {
                name = row.name;
                break;
            }
        }
    } else {
        name = lookup_name(prot_info & 0x0F, kPageProtPlain, table_len(kPageProtPlain));
    }
    // Without a base protection the modifier is not written either: 0x200 alone returns "0x200",
    // whereas 0x204 goes on to "PAGE_READWRITE|PAGE_NOCACHE".
    if (!name) return hex_text("0x%03x", prot_info);
    std::string out = name;
    if ((prot_info & kPageNoCache) != 0) out += "|PAGE_NOCACHE";
    return out;
}

constexpr FlagName kIoFlags[] = {
    {0x1, "Non-cached"},
    {0x2, "Paging I/O"},
    {0x40, "Synchronous Paging I/O"},
    {0x400000, "Write Through"},
};

inline std::string get_io_flags_string(uint32_t flags) {
    // There is no hex fallback: flags without a named bit give empty text. 0x43 gives "Non-cached,
    // Paging I/O, Synchronous Paging I/O".
    return list_set_bits(flags, kIoFlags, table_len(kIoFlags));
}

// ---------------------------------------------------------------------------------------------
// Registry access mask

constexpr FlagName kRegAccessRows[] = {
    {0xF003F, "All Access"},
    {0x2001F, "Read/Write"},
    {0x20019, "Read"},
    {0x20006, "Write"},
    {0x1, "Query Value"},
    {0x2, "Set Value"},
    {0x4, "Create Sub Key"},
    {0x8, "Enumerate Sub Keys"},
    {0x10, "Notify"},
    {0x20, "Create Link"},
    {0x300, "WOW64_Res"},
    {0x200, "WOW64_32Key"},
    {0x100, "WOW64_64Key"},
    {0x10000, "Delete"},
    {0x20000, "Read Control"},
    {0x40000, "Write DAC"},
    {0x80000, "Write Owner"},
    {0x100000, "Synchronize"},
    {0x1000000, "Access System Security"},
    {0x2000000, "Maximum Allowed"},
};

// Generic rights add the key rights they stand for; the generic bits themselves stay and,
// having no row, are not shown. Each test looks at the value built so far.
struct GenericRight {
    uint32_t bit;
    // Key rights in the same numbering as kRegAccessRows.
    uint32_t adds;
};

constexpr GenericRight kRegGenericRights[] = {
    {0x80000000, 0x20019},  // generic read
    {0x40000000, 0x20006},  // generic write
    {0x20000000, 0x20019},  // generic execute
    {0x10000000, 0xF003F},  // generic all
};

inline std::string get_reg_access_mask_string(uint32_t mask) {
    uint32_t mapped = mask;
    for (const GenericRight& g : kRegGenericRights) {
        // No added value contains a generic bit, so one row cannot trigger another. 0xC0000000
        // gains 0x20019 and 0x20006, which makes 0xC002001F, and is listed as "Read/Write".
        if ((mapped & g.bit) != 0) mapped |= g.adds;
    }
    return list_access_mask(mapped, kRegAccessRows, table_len(kRegAccessRows));
}

// ---------------------------------------------------------------------------------------------
// Account names of security identifiers

constexpr uint64_t kSidAuthorityNt = 5;
constexpr uint64_t kSidAuthorityMandatoryLabel = 16;
constexpr uint32_t kSidBuiltinDomain = 32;
// Bounds the local array in format_sid_name. The name lookup reads at most the first two entries,
// and the S- text is read from the bytes again, so the cap shortens no output.
constexpr int kSidKeptSubAuthorities = 8;

// Keyed by the only sub-authority: S-1-5-18 is the SYSTEM row.
constexpr FlagName kNtAuthorityNames[] = {
    {2, "NT AUTHORITY\\NETWORK"},
    {3, "NT AUTHORITY\\BATCH"},
    {4, "NT AUTHORITY\\INTERACTIVE"},
    {6, "NT AUTHORITY\\SERVICE"},
    {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
    {9, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
    {11, "NT AUTHORITY\\Authenticated Users"},
    {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
    {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
    {18, "NT AUTHORITY\\SYSTEM"},
    {19, "NT AUTHORITY\\LOCAL SERVICE"},
    {20, "NT AUTHORITY\\NETWORK SERVICE"},
};

// Keyed by the second sub-authority, the one after 32: S-1-5-32-544 is the Administrators row.
constexpr FlagName kBuiltinNames[] = {
    {544, "BUILTIN\\Administrators"},
    {545, "BUILTIN\\Users"},
    {546, "BUILTIN\\Guests"},
    {547, "BUILTIN\\Power Users"},
    {548, "BUILTIN\\Account Operators"},
    {549, "BUILTIN\\Server Operators"},
    {550, "BUILTIN\\Print Operators"},
    {551, "BUILTIN\\Backup Operators"},
    {552, "BUILTIN\\Replicators"},
    {554, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
    {555, "BUILTIN\\Remote Desktop Users"},
    {556, "BUILTIN\\Network Configuration Operators"},
};

constexpr FlagName kMandatoryLabelNames[] = {
    {0x0000, "Mandatory Label\\Untrusted Mandatory Level"},
    {0x1000, "Mandatory Label\\Low Mandatory Level"},
    {0x2000, "Mandatory Label\\Medium Mandatory Level"},
    {0x3000, "Mandatory Label\\High Mandatory Level"},
    {0x4000, "Mandatory Label\\System Mandatory Level"},
    {0x5000, "Mandatory Label\\Protected Process Mandatory Level"},
};

// The count must match exactly, and it is tested before subs is indexed. Without that, a longer
// SID that merely starts with a known number would get the wrong account name. The revision byte
// plays no part.
inline const char* well_known_sid_name(uint64_t authority, int n, const uint32_t* subs) {
    if (authority == kSidAuthorityNt && n == 1) {
        return lookup_name(subs[0], kNtAuthorityNames, table_len(kNtAuthorityNames));
    }
    if (authority == kSidAuthorityNt && n == 2 && subs[0] == kSidBuiltinDomain) {
        return lookup_name(subs[1], kBuiltinNames, table_len(kBuiltinNames));
    }
    if (authority == kSidAuthorityMandatoryLabel && n == 1) {
        return lookup_name(subs[0], kMandatoryLabelNames, table_len(kMandatoryLabelNames));
    }
    return nullptr;
}

// SID bytes: revision, sub-authority count n, 48-bit big-endian authority, n u32 LE
// sub-authorities. Empty text when the bytes are too short for the declared count.
inline std::string format_sid_name(const uint8_t* sid, int32_t sid_len) {
    // Eight bytes are the fixed part, so this check must precede the read of the count at sid[1].
    if (sid == nullptr || sid_len < 8) return std::string();
    const int n = sid[1];
    // A larger buffer is accepted and its extra bytes are ignored. With n = 1 at least 12 bytes
    // are needed.
    if (8 + 4 * static_cast<int64_t>(n) > sid_len) return std::string();
    uint64_t authority = 0;
    // Shifts in bytes 2 to 7, highest first, so 00 00 00 00 00 05 becomes 5.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    uint32_t subs[kSidKeptSubAuthorities] = {};
    // The count byte can be as high as 255, so the second condition keeps the writes inside the
    // array.
    for (int i = 0; i < n && i < kSidKeptSubAuthorities; ++i) subs[i] = rd_u32(sid + 8 + 4 * i);
    if (const char* name = well_known_sid_name(authority, n, subs)) return name;
    // The text form lists every declared sub-authority; the length check above covers them.
    std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
    for (int i = 0; i < n; ++i) {
        out += '-';
        out += std::to_string(rd_u32(sid + 8 + 4 * i));
    }
    return out;
}

// Registry value types, key information classes and key dispositions.
inline constexpr FlagName kRegTypeNames[] = {
    {0, "REG_NONE"},
    {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},
    {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

inline constexpr FlagName kRegKeyInfoClassNames[] = {
    {0, "Basic"}, {1, "Node"},           {2, "Full"},       {3, "Name"},  {4, "Cached"},
    {5, "Flags"}, {6, "Virtualization"}, {7, "HandleTags"}, {8, "Trust"}, {9, "Layer"},
};

// The numbers have gaps, so the table must be searched by value and cannot be indexed; class 2
// falls through to "<Unknown>".
inline constexpr FlagName kRegSetInfoClassNames[] = {
    {0, "KeyWriteTimeInformation"},
    {1, "KeyWow64FlagsInformation"},
    {5, "KeySetHandleTagsInformation"},
};

inline constexpr FlagName kRegDispositionNames[] = {
    {1, "REG_CREATED_NEW_KEY"},
    {2, "REG_OPENED_EXISTING_KEY"},
};

// Returns nullptr for a type without a name, a result that format_reg_type_str accepts as its
// first argument.
inline const char* reg_type_name(uint32_t typ) {
    return lookup_name(typ, kRegTypeNames, table_len(kRegTypeNames));
}

// A name wins and rtype is then ignored; with nullptr and 12 the text is "<Unknown: 12>".
inline std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    if (tn != nullptr) return tn;
    return "<Unknown: " + std::to_string(rtype) + ">";
}

// Unlike reg_set_info_class_name, this returns nullptr for an unnamed class, so the caller needs
// its own fallback.
inline const char* reg_key_info_class_name(uint32_t cls) {
    return lookup_name(cls, kRegKeyInfoClassNames, table_len(kRegKeyInfoClassNames));
}

inline const char* reg_set_info_class_name(uint32_t cls) {
    const char* n = lookup_name(cls, kRegSetInfoClassNames, table_len(kRegSetInfoClassNames));
    return n != nullptr ? n : "<Unknown>";
}

// Values start at 1, so 0 gives nullptr, as does anything above 2.
inline const char* reg_disposition_name(uint32_t d) {
    return lookup_name(d, kRegDispositionNames, table_len(kRegDispositionNames));
}
