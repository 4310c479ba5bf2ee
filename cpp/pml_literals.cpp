/*
 * Compiles the added texts into state tables, so that a search follows table steps instead of
 * comparing texts one by one. add() files each text under its relation, finish() numbers the bytes
 * in use and has build() make one table per relation, and searches then only read. finish() must
 * therefore run before the first search.
 */
#include "pml_literals.h"

#include <algorithm>
#include <queue>

void LiteralSet::add(std::string_view lowered, TextRelation relation, int32_t id) {
    added_.emplace_back(std::string(lowered), relation);
    std::string text(lowered);
    switch (relation) {
        case TextRelation::kEquals:
            equals_.texts.emplace_back(std::move(text), id);
            break;
        case TextRelation::kBegins:
            begins_.texts.emplace_back(std::move(text), id);
            break;
        case TextRelation::kEnds:
            // walk() reads the text backwards for this relation, so ".exe" is kept as "exe.".
            std::reverse(text.begin(), text.end());
            ends_.texts.emplace_back(std::move(text), id);
            break;
        case TextRelation::kContains:
            contains_.texts.emplace_back(std::move(text), id);
            break;
    }
}

void LiteralSet::finish() {
    class_of_.fill(0);
    classes_ = 1;
    for (const Automaton* a : {&equals_, &begins_, &ends_, &contains_})
        for (const auto& [text, id] : a->texts)
            for (const char c : text) {
                uint8_t& cls = class_of_[static_cast<unsigned char>(c)];
                // Numbered by first use: "abca" alone gives a=1, b=2, c=3, so rows have 4 entries.
                // Every group is numbered before the first build because classes_ is the row
                // width.
                if (cls == 0) cls = static_cast<uint8_t>(classes_++);
            }
    build(equals_, false);
    build(begins_, false);
    build(ends_, false);
    build(contains_, true);
}

// A trie of the texts; with `search_anywhere`, completed into the Aho-Corasick automaton: each
// missing step goes where the longest proper suffix of the state's text steps, and a state
// accepts when a text ends at that suffix.
void LiteralSet::build(Automaton& a, bool search_anywhere) const {
    size_t most_states = 1;  // a state per character at most, and the start
    for (const auto& [text, id] : a.texts) most_states += text.size();
    a.next.reserve(most_states * classes_);
    a.accepting.reserve(most_states);
    a.ids.reserve(most_states);
    a.next.assign(classes_, -1);
    a.accepting.assign(1, 0);
    a.ids.assign(1, {});
    for (const auto& [text, id] : a.texts) {
        int32_t state = 0;
        for (const char c : text) {
            const size_t at =
                static_cast<size_t>(state) * classes_ + class_of_[static_cast<unsigned char>(c)];
            if (a.next[at] < 0) {
                // The new state's number is the count so far, so accepting, ids and the rows of
                // next must grow together.
                a.next[at] = static_cast<int32_t>(a.accepting.size());
                a.accepting.push_back(0);
                a.ids.emplace_back();
                a.next.resize(a.next.size() + classes_, -1);
            }
            state = a.next[at];
        }
        // An empty text marks the start state itself; duplicates add their ids to one state.
        a.accepting[static_cast<size_t>(state)] = 1;
        a.ids[static_cast<size_t>(state)].push_back(id);
    }
    if (!search_anywhere) return;
    std::vector<int32_t> fail(a.accepting.size(), 0);
    std::queue<int32_t> order;
    for (size_t c = 0; c < classes_; ++c) {
        int32_t& to = a.next[c];
        if (to < 0) {
            to = 0;
        } else {
            order.push(to);
        }
    }
    // Breadth-first, because a state's fallback is a shorter text, whose row and ids must be
    // complete before they are copied.
    while (!order.empty()) {
        const int32_t state = order.front();
        order.pop();
        const size_t s = static_cast<size_t>(state);
        const size_t f = static_cast<size_t>(fail[s]);
        a.accepting[s] = a.accepting[s] || a.accepting[f];
        if (s != 0) a.ids[s].insert(a.ids[s].end(), a.ids[f].begin(), a.ids[f].end());
        for (size_t c = 0; c < classes_; ++c) {
            int32_t& to = a.next[s * classes_ + c];
            const int32_t via_fail = a.next[static_cast<size_t>(fail[s]) * classes_ + c];
            if (to < 0) {
                to = via_fail;
            } else {
                // With "she" and "he", "sh" falls back to "h", whose step on e reaches "he"; so
                // "she" falls back to "he" and reports its id too.
                fail[static_cast<size_t>(to)] = via_fail;
                order.push(to);
            }
        }
    }
}

bool LiteralSet::any_in(std::string_view text) const {
    // walk() also visits states where no text ends, hence the test.
    return walk(text, [](const Automaton& a, int32_t state) {
        return a.accepting[static_cast<size_t>(state)] != 0;
    });
}
