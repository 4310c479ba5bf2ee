// Many plain ASCII texts looked for at once in one text: the alternatives of a rule set whose
// texts are searched as literals (a detection rule's list of values) cost one pass over the
// text instead of one comparison each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pml_pattern.h"

// Texts in lower case, each with the relation it must stand in to a text (also in lower case:
// ASCII letters lowered, other bytes as they are, as ascii_test compares them). The texts of
// each relation form a byte automaton over the classes of bytes they hold: a trie walked from
// the text's start (equal, begins), from its end (ends), or an Aho-Corasick automaton run over
// the whole text (contains).
class LiteralSet {
  public:
    void add(std::string_view lowered, TextRelation relation);
    // Builds the automata; call once, after the last add.
    void finish();
    // True when some text stands where its relation says in `lowered_text`. Allocates nothing.
    bool any_in(std::string_view lowered_text) const;

  private:
    struct Automaton {
        std::vector<std::string> texts;  // as added (reversed for kEnds)
        std::vector<int32_t> next;       // state * classes + class: the next state, -1 for none
        std::vector<uint8_t> accepting;  // by state
    };
    void build(Automaton& a, bool search_anywhere) const;
    int32_t step(const Automaton& a, int32_t state, unsigned char byte) const {
        return a.next[static_cast<size_t>(state) * classes_ + class_of_[byte]];
    }
    // Byte to class: the bytes no text holds share class 0.
    std::array<uint8_t, 256> class_of_{};
    size_t classes_ = 1;
    Automaton equals_, begins_, ends_, contains_;
};
