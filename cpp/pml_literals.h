// Many plain ASCII texts looked for at once in one text: the alternatives of a rule whose texts
// are searched as literals (a detection rule's list of values) cost one pass over the text
// instead of one comparison each; and the texts that a scan's trees need, each with the tree it
// belongs to, tell in one pass which trees can hold on an event.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pml_pattern.h"

// Texts in lower case, each with the relation it must stand in to a text (also in lower case:
// ASCII letters lowered, other bytes as they are, as ascii_test compares them) and an id. The
// texts of each relation form a byte automaton over the classes of bytes they hold: a trie
// walked from the text's start (equal, begins), from its end (ends), or an Aho-Corasick
// automaton run over the whole text (contains).
class LiteralSet {
  public:
    void add(std::string_view lowered, TextRelation relation, int32_t id = 0);
    // Builds the automata; call once, after the last add.
    void finish();
    // True when some text stands where its relation says in `lowered_text`. Allocates nothing.
    bool any_in(std::string_view lowered_text) const;
    // Calls found(id) for each text that stands where its relation says in `lowered_text` (an
    // id may come more than once). Allocates nothing.
    template <typename Found>
    void each_in(std::string_view lowered_text, Found&& found) const;
    // The texts as added, with their relations.
    const std::vector<std::pair<std::string, TextRelation>>& texts() const { return added_; }

  private:
    struct Automaton {
        std::vector<std::pair<std::string, int32_t>> texts;  // as added (reversed for kEnds)
        std::vector<int32_t> next;       // state * classes + class: the next state, -1 for none
        std::vector<uint8_t> accepting;  // by state
        std::vector<std::vector<int32_t>> ids;  // by state: the ids of the texts ending there
    };
    void build(Automaton& a, bool search_anywhere) const;
    int32_t step(const Automaton& a, int32_t state, unsigned char byte) const {
        return a.next[static_cast<size_t>(state) * classes_ + class_of_[byte]];
    }
    template <typename Found>
    static void emit(const Automaton& a, int32_t state, Found& found) {
        for (const int32_t id : a.ids[static_cast<size_t>(state)]) found(id);
    }
    // Runs each automaton over `text`, calling visit(automaton, state) where a text may stand
    // as its relation says; stops, returning true, at the first call that returns true.
    template <typename Visit>
    bool walk(std::string_view text, Visit&& visit) const;
    std::vector<std::pair<std::string, TextRelation>> added_;
    // Byte to class: the bytes no text holds share class 0.
    std::array<uint8_t, 256> class_of_{};
    size_t classes_ = 1;
    Automaton equals_, begins_, ends_, contains_;
};

template <typename Visit>
bool LiteralSet::walk(std::string_view text, Visit&& visit) const {
    const auto* const first = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const last = first + text.size();
    if (!equals_.texts.empty()) {
        int32_t state = 0;
        for (const unsigned char* p = first; p < last && state >= 0; ++p)
            state = step(equals_, state, *p);
        if (state >= 0 && visit(equals_, state)) return true;
    }
    if (!begins_.texts.empty()) {
        int32_t state = 0;
        for (const unsigned char* p = first;; ++p) {
            if (visit(begins_, state)) return true;
            if (p == last || (state = step(begins_, state, *p)) < 0) break;
        }
    }
    if (!ends_.texts.empty()) {
        int32_t state = 0;
        for (const unsigned char* p = last;; --p) {
            if (visit(ends_, state)) return true;
            if (p == first || (state = step(ends_, state, *(p - 1))) < 0) break;
        }
    }
    if (!contains_.texts.empty()) {
        int32_t state = 0;
        if (visit(contains_, state)) return true;
        for (const unsigned char* p = first; p < last; ++p) {
            state = step(contains_, state, *p);
            if (contains_.accepting[static_cast<size_t>(state)] && visit(contains_, state))
                return true;
        }
    }
    return false;
}

template <typename Found>
void LiteralSet::each_in(std::string_view text, Found&& found) const {
    walk(text, [&found](const Automaton& a, int32_t state) {
        emit(a, state, found);
        return false;
    });
}
