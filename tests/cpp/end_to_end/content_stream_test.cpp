// The stream readers give the buffered readers' answer for every input: the same record, or
// the same message. Real tagged records of trained models are damaged at random (values of
// other kinds, entries added, repeated, dropped or reordered, maps turned into sequences, tags
// moved, renamed or given as positions, keys of other kinds) and read both ways, from JSON
// text and from CBOR bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/cbor_writer.hpp"
#include "artifact/ir_cbor.hpp"
#include "content_cbor.hpp"
#include "ir/build.hpp"
#include "ir/content_stream.hpp"
#include "ir/json_reader.hpp"
#include "ir/json_writer.hpp"
#include "trained_models.hpp"

namespace wendlemoor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = BufferedContent::Kind;

// Content that owns all its text, so that it can be copied and changed freely.
BufferedContent owned(const BufferedContent& v) {
    // The plain copy comes first and is then fixed up in place: text kinds are rebuilt here, and
    // children, keys and values by the recursive calls below.
    BufferedContent c = v;
    // Only a Str is rebuilt, as a String made from its own copy of the text. This lets the samples
    // outlive the reader and the document they were taken from.
    if (c.kind == K::Str) c = BufferedContent::make_string(std::string(v.text()));
    for (BufferedContent& child : c.children) child = owned(child);
    for (BufferedEntry& e : c.entries) {
        e.key = owned(e.key);
        e.value = owned(e.value);
    }
    return c;
}

// Appends `v` as JSON without any whitespace, so the text ends exactly where the value ends;
// expect_same_json relies on that when it checks how far the reader got. It returns void because
// FAIL() can only be used in such a function.
void write_json(std::string& out, const BufferedContent& v) {
    switch (v.kind) {
        case K::Unit: out += "null"; return;
        case K::Bool: out += v.boolean ? "true" : "false"; return;
        case K::U64: out += std::to_string(v.unsigned_value); return;
        case K::I64: out += std::to_string(v.signed_value); return;
        case K::F64: out += json_number_text(v.float_value); return;
        case K::Str:
        case K::String:
            out += '"';
            for (char c : v.text()) {
                // Only quotes and backslashes are escaped, so text holding control characters must
                // not be passed in.
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
            return;
        case K::Seq:
            out += '[';
            for (std::size_t i = 0; i < v.children.size(); ++i) {
                if (i) out += ',';
                write_json(out, v.children[i]);
            }
            out += ']';
            return;
        case K::Map:
            out += '{';
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                if (i) out += ',';
                // JSON keys are text: other kinds of key are written as their text.
                const BufferedContent& key = v.entries[i].key;
                if (key.is_text()) {
                    write_json(out, key);
                } else {
                    // The key's own JSON form is built first and then written as a string: the
                    // number 3 becomes "3" and true becomes "true". Damage makes such keys only in
                    // CBOR rounds, where this text serves just as the label of a failure.
                    std::string text;
                    write_json(text, key);
                    write_json(out, BufferedContent::make_string(text));
                }
                out += ':';
                write_json(out, v.entries[i].value);
            }
            out += '}';
            return;
        // FAIL() leaves only this call, so outer calls go on appending; compare_damaged stops
        // afterwards, when it sees the recorded failure.
        default: FAIL() << "not made by this test";
    }
}

using content_test::write_cbor;

// Names the damage draws keys and tag texts from: every field and tag of the tree records.
const std::vector<std::string>& names() {
    static const std::vector<std::string> all = {
        "kind", "split_type", "prediction_kind", "representation", "node_id", "depth", "leaf", "split",
        "children", "stats", "branches", "unmatched_leaf", "sample_count", "impurity", "gain",
        "class_counts", "variance", "left", "right", "feature_index", "feature_name", "operator",
        "threshold_bin", "threshold_upper_bound", "comparison_dtype", "class_index", "class_value",
        "value", "leaf_index", "level", "bit_when_true", "bit_when_false", "bin", "upper_bound",
        "boundaries", "binning_type", "tree_id", "weight", "nodes", "root", "levels", "leaves",
        "leaf_indexing", "numeric_bin_threshold", "boolean_test", "binary_branch", "regression_value",
        "node_tree", "oblivious_tree", "junk"};
    return all;
}

// Every choice comes from one generator, so a seed and a starting value give the same damage again
// in the same build. Another standard library or compiler may give different damage, since the
// distribution's algorithm and the order in which call arguments are drawn are left to them.
class Damage {
public:
    // `any_key` allows keys that are not text. It is set for CBOR rounds only, because a JSON
    // object can't hold such keys.
    explicit Damage(std::uint64_t seed, bool any_key) : random_(seed), any_key_(any_key) {}

    // A few changes at random places of `v`.
    void apply(BufferedContent& v) {
        // One to three changes. Each picks its place afresh in the value as already changed, so a
        // later one can land inside what an earlier one put in, and no reference is kept across a
        // change that may move the elements.
        const int changes = 1 + static_cast<int>(below(3));
        for (int i = 0; i < changes; ++i) change(pick(v));
    }

private:
    // Draws from 0 to n - 1, both included. `n` must be at least 1, since 0 would wrap round to
    // the largest value; callers check for empty containers or pass the size plus one.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }

    // A value of the tree, the deeper ones about as likely as the shallow ones.
    BufferedContent& pick(BufferedContent& v) {
        // Walks down from the root, choosing evenly among the elements and entry values at each
        // level. Keys are not candidates; they change only through the map they belong to.
        BufferedContent* at = &v;
        for (;;) {
            std::vector<BufferedContent*> inside;
            for (BufferedContent& c : at->children) inside.push_back(&c);
            for (BufferedEntry& e : at->entries) inside.push_back(&e.value);
            // A value with nothing inside ends the walk, which also keeps below() from being
            // called with 0. Otherwise the walk stops here one time in four, so a non-empty root
            // is itself picked with a chance of 1/4.
            if (inside.empty() || below(4) == 0) return *at;
            at = inside[below(inside.size())];
        }
    }

    // Nine equally likely cases, among them an empty sequence and an empty map, so the result is
    // not always a scalar in the strict sense.
    BufferedContent scalar() {
        switch (below(9)) {
            case 0: return BufferedContent::make_unit();
            case 1: return BufferedContent::make_bool(below(2) == 1);
            case 2: return BufferedContent::make_unsigned(below(4));
            // 70000 is too large for 16 bits and UINT64_MAX for a signed 64-bit integer, so
            // narrower fields are given numbers out of their range.
            case 3: return BufferedContent::make_unsigned(below(2) ? 70000 : UINT64_MAX);
            // Gives -1, -2 or -3, so the signed kind is made here only with negative numbers.
            case 4: return BufferedContent::make_signed(-1 - static_cast<std::int64_t>(below(3)));
            case 5: return BufferedContent::make_float(below(2) ? 1.5 : -0.0);
            case 6: return BufferedContent::make_seq({});
            case 7: return BufferedContent::make_map({});
            default: return BufferedContent::make_string(names()[below(names().size())]);
        }
    }

    BufferedContent key() {
        // When allowed, one key in five is a number or a boolean; the rest are drawn from names()
        // and may repeat a key the map already has.
        if (any_key_ && below(5) == 0) {
            switch (below(4)) {
                case 0: return BufferedContent::make_unsigned(below(8));
                case 1: return BufferedContent::make_signed(-1);
                case 2: return BufferedContent::make_float(0.5);
                default: return BufferedContent::make_bool(true);
            }
        }
        return BufferedContent::make_string(names()[below(names().size())]);
    }

    // Eight equally likely changes. One that doesn't fit the kind of `v`, such as dropping from a
    // scalar or an empty map, leaves it as it is, so a round may end with fewer changes than were
    // drawn, or none.
    void change(BufferedContent& v) {
        switch (below(8)) {
            case 0: v = scalar(); return;
            case 1:
                // The size plus one makes the end a possible position too: with two entries the
                // new one goes in at 0, 1 or 2.
                if (v.kind == K::Map) v.entries.insert(v.entries.begin() + below(v.entries.size() + 1), {key(), scalar()});
                else if (v.kind == K::Seq) v.children.insert(v.children.begin() + below(v.children.size() + 1), scalar());
                else v = scalar();
                return;
            case 2:  // drop an entry or element
                if (v.kind == K::Map && !v.entries.empty()) v.entries.erase(v.entries.begin() + below(v.entries.size()));
                else if (v.kind == K::Seq && !v.children.empty()) v.children.erase(v.children.begin() + below(v.children.size()));
                return;
            case 3:  // repeat an entry
                if (v.kind == K::Map && !v.entries.empty()) {
                    // The copy keeps both key and value, and may land before or after the entry it
                    // repeats. A later change can then make the two values differ.
                    const BufferedEntry e = v.entries[below(v.entries.size())];
                    v.entries.insert(v.entries.begin() + below(v.entries.size() + 1), e);
                }
                return;
            case 4:  // move an entry (a tag, often)
                // A single entry has nowhere to move, so at least two are needed.
                if (v.kind == K::Map && v.entries.size() > 1) {
                    const std::size_t from = below(v.entries.size());
                    BufferedEntry e = v.entries[from];
                    v.entries.erase(v.entries.begin() + from);
                    // The size is now one less, so the positions run from the front to the end of
                    // what is left. One of them is the old place, in which case the map stays the
                    // same.
                    v.entries.insert(v.entries.begin() + below(v.entries.size() + 1), e);
                }
                return;
            case 5:  // a map as the sequence of its values
                if (v.kind == K::Map) {
                    // The values are gathered in a vector of their own before `v` is overwritten,
                    // since that assignment replaces the entries being read. Their order is kept,
                    // so fields can be met by position instead of by name.
                    std::vector<BufferedContent> values;
                    for (BufferedEntry& e : v.entries) values.push_back(e.value);
                    v = BufferedContent::make_seq(std::move(values));
                }
                return;
            case 6:  // a key renamed, or of another kind
                if (v.kind == K::Map && !v.entries.empty()) v.entries[below(v.entries.size())].key = key();
                return;
            default:  // a text value (a tag text, often) renamed or given as a position
                // Half the time the text becomes a number from 0 to 3, otherwise anything scalar()
                // makes, which may be text again.
                if (v.is_text()) v = below(2) ? BufferedContent::make_unsigned(below(4)) : scalar();
                return;
        }
    }

    std::mt19937_64 random_;
    bool any_key_;
};

// Both readers on the same JSON text: the same value, or the same message.
template <class T>
void expect_same_json(const std::string& text) {
    JsonReader buffering(text);
    JsonResult<BufferedContent> buffered = buffering.buffer_value();
    // The content must at least parse as a whole; the comparison is about how the records are read
    // from it, not about broken syntax.
    ASSERT_TRUE(buffered) << text;
    const JsonResult<T> expected = read_content_value<JsonContentPath, T>(std::move(*buffered), UnsignedText::Usize);
    JsonReader reader(text);
    // The stream works on `reader` itself, which is why the reader's position can be checked
    // afterwards.
    JsonContentStream stream(reader);
    const JsonResult<T> got = stream_value<JsonContentPath, T>(stream, UnsignedText::Usize);
    // Both must succeed or both fail before either is opened below. The message is built only when
    // they differ, and then exactly one holds an error, which the conditional picks.
    ASSERT_EQ(got.has_value(), expected.has_value()) << text << "\n" << (got ? expected.error() : got.error()).message();
    if (got) {
        EXPECT_TRUE(*got == *expected) << text;
        // An equal value is not enough: the stream must also have consumed the whole text,
        // including whatever it skipped.
        EXPECT_EQ(reader.index(), text.size()) << text;
    } else {
        EXPECT_EQ(got.error(), expected.error()) << text << "\n" << got.error().message() << "\n" << expected.error().message();
    }
}

// Both readers on the same CBOR bytes.
template <class T>
void expect_same_cbor(const Bytes& bytes, const std::string& shown) {
    // The same steps as for JSON, with `shown`, the JSON form of the value, used only to make
    // failures readable.
    CborReader buffering(bytes);
    CborResult<BufferedContent> buffered = cbor_buffer_value(buffering);
    ASSERT_TRUE(buffered) << shown;
    const CborResult<T> expected = read_content_value<CborContentPath, T>(std::move(*buffered), UnsignedText::Usize);
    CborReader reader(bytes);
    CborContentStream stream(reader);
    const CborResult<T> got = stream_value<CborContentPath, T>(stream, UnsignedText::Usize);
    ASSERT_EQ(got.has_value(), expected.has_value()) << shown << "\n" << (got ? expected.error() : got.error()).message();
    if (got) {
        EXPECT_TRUE(*got == *expected) << shown;
        EXPECT_EQ(reader.position(), bytes.size()) << shown;
    } else {
        // Here only the messages are compared, while the JSON side compares the error objects
        // themselves.
        EXPECT_EQ(got.error().message(), expected.error().message()) << shown;
    }
}

// The tagged records of a trained model's document as content: its trees, and the nodes,
// splits, leaves and binnings inside.
struct Samples {
    std::vector<BufferedContent> trees, nodes, splits, leaves, binnings, stats;
};

// Goes through the whole document depth first and copies each match. A record inside another is
// thus sampled twice over: within its parent and on its own. Keys must be text, as they are in
// content read from JSON.
void collect(const BufferedContent& v, Samples& s) {
    for (const BufferedContent& c : v.children) collect(c, s);
    for (const BufferedEntry& e : v.entries) {
        const std::string_view key = e.key.text();
        if (key == "trees") s.trees.insert(s.trees.end(), e.value.children.begin(), e.value.children.end());
        if (key == "nodes") s.nodes.insert(s.nodes.end(), e.value.children.begin(), e.value.children.end());
        if (key == "features") s.binnings.insert(s.binnings.end(), e.value.children.begin(), e.value.children.end());
        // Values that are not maps, such as null, are passed over, so each sample starts out as a
        // record.
        if (key == "split" && e.value.kind == K::Map) s.splits.push_back(e.value);
        if (key == "leaf" && e.value.kind == K::Map) s.leaves.push_back(e.value);
        if (key == "stats" && e.value.kind == K::Map) s.stats.push_back(e.value);
        collect(e.value, s);
    }
}

template <class T>
void compare_damaged(const std::vector<BufferedContent>& samples, std::uint64_t seed, int rounds) {
    // An empty list would mean nothing is tested, and the remainder by its size below would divide
    // by zero.
    ASSERT_FALSE(samples.empty());
    for (int round = 0; round < rounds; ++round) {
        // Even rounds go through JSON and odd ones through CBOR. Each round has its own seed, so
        // round 7 of a run seeded with 1000 uses 1007 and doesn't depend on the rounds before it.
        const bool cbor = round % 2 == 1;
        Damage damage(seed + static_cast<std::uint64_t>(round), cbor);
        BufferedContent v = samples[static_cast<std::size_t>(round) % samples.size()];
        // Rounds 0 and 1 stay undamaged, which gives each encoding one comparison on a record as
        // the model wrote it.
        if (round >= 2) damage.apply(v);
        std::string text;
        write_json(text, v);
        if (!cbor) {
            expect_same_json<T>(text);
        } else {
            Bytes bytes;
            CborWriter w(bytes);
            write_cbor(w, v);
            expect_same_cbor<T>(bytes, text);
        }
        // An ASSERT in the helpers leaves only the helper, so the loop has to check for itself.
        // The check covers the whole test: after one failure, later calls of this function stop
        // after their first round.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ContentStream, AnswersAsTheBufferedReadersDoOnDamagedRecords) {
    Samples samples;
    std::vector<std::string> texts;
    for (const char* name : {"rf cart classifier", "dt oblivious regressor", "dt c45", "gbm randomized regressor"}) {
        texts.push_back(model_to_ir_json(artifact_test::train(artifact_test::kind_named(artifact_test::every_kind(), name))));
    }
    for (const std::string& text : texts) {
        JsonReader reader(text);
        auto doc = reader.buffer_value();
        ASSERT_TRUE(doc);
        // The samples are used after `reader` and `doc` are gone, so they are collected from an
        // owning copy.
        collect(owned(*doc), samples);
    }
    // Each call splits its rounds evenly: 1500 make 750 JSON and 750 CBOR comparisons, of which
    // the first two are undamaged.
    compare_damaged<TreeDefinition>(samples.trees, 1000, 1500);
    compare_damaged<NodeTreeNode>(samples.nodes, 2000, 1500);
    compare_damaged<BinarySplit>(samples.splits, 3000, 800);
    compare_damaged<LeafPayload>(samples.leaves, 4000, 800);
    compare_damaged<FeatureBinning>(samples.binnings, 5000, 800);
    compare_damaged<NodeStats>(samples.stats, 6000, 800);
}

}  // namespace
}  // namespace wendlemoor
