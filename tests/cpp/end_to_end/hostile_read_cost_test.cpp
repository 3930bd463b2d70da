// What reading a hostile document costs is bounded by its size: data put anywhere inside the
// tagged records (trees, nodes, splits, leaves, stats, binnings, bin boundaries), under an
// unknown key or as a value of the wrong kind under a known one, is read or refused holding at
// most 16 bytes per byte of input beyond the records read, on the JSON and the CBOR path; and
// a refusal takes about the time a load of the same size takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_count.hpp"
#include "artifact/cbor_writer.hpp"
#include "artifact/ir_cbor.hpp"
#include "content_cbor.hpp"
#include "ir/build.hpp"
#include "ir/json_read.hpp"
#include "ir/json_reader.hpp"
#include "ir/json_writer.hpp"
#include "trained_models.hpp"

namespace wendlemoor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands where the junk goes, in the JSON text and (as a text item) in its CBOR form.
constexpr std::string_view PLACEHOLDER = "@@junk@@";

// A value in both encodings.
struct Junk {
    std::string json;
    Bytes cbor;
};

// `item` n times in a list, its CBOR form `item_cbor`.
Junk repeated(std::size_t n, std::string_view item, std::initializer_list<std::uint8_t> item_cbor) {
    Junk j;
    j.json.reserve(n * (item.size() + 1) + 2);
    j.json += '[';
    CborWriter(j.cbor).write_array_header(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) j.json += ',';
        j.json += item;
        j.cbor.insert(j.cbor.end(), item_cbor);
    }
    j.json += ']';
    return j;
}

// n small maps {"a": [1]}: a map entry and a list per 10 bytes of text (5 of CBOR).
Junk small_maps(std::size_t n) { return repeated(n, R"({"a":[1]})", {0xA1, 0x61, 'a', 0x81, 0x01}); }

// n zeros: a value per 2 bytes of text (1 of CBOR).
Junk zeros(std::size_t n) { return repeated(n, "0", {0x00}); }

// Lists nested `depth` deep.
Junk nested(std::size_t depth) {
    Junk j;
    j.json = std::string(depth, '[') + std::string(depth, ']');
    j.cbor.assign(depth - 1, 0x81);
    j.cbor.push_back(0x80);
    return j;
}

using content_test::write_cbor;

// A document in both encodings: `json` with the placeholder entry `"key": junk` put in front
// of the first `"anchor":` (an entry of the record the junk goes into).
struct Document {
    std::string json;
    Bytes cbor;
};

Document with_junk(const std::string& clean, std::string_view anchor, std::string_view key, const Junk& junk) {
    const std::string at = "\"" + std::string(anchor) + "\":";
    const std::size_t p = clean.find(at);
    EXPECT_NE(p, std::string::npos) << anchor;
    const std::string entry = "\"" + std::string(key) + "\":\"" + std::string(PLACEHOLDER) + "\",";
    std::string marked = clean.substr(0, p) + entry + clean.substr(p);

    Document d;
    JsonReader reader(marked);
    auto value = reader.buffer_value();
    EXPECT_TRUE(value) << value.error().message();
    Bytes marked_cbor;
    CborWriter w(marked_cbor);
    write_cbor(w, *value);
    Bytes placeholder;
    CborWriter(placeholder).write_text(PLACEHOLDER);
    const auto q = std::search(marked_cbor.begin(), marked_cbor.end(), placeholder.begin(), placeholder.end());
    EXPECT_NE(q, marked_cbor.end());
    d.cbor.assign(marked_cbor.begin(), q);
    d.cbor.insert(d.cbor.end(), junk.cbor.begin(), junk.cbor.end());
    d.cbor.insert(d.cbor.end(), q + static_cast<std::ptrdiff_t>(placeholder.size()), marked_cbor.end());

    const std::string quoted = "\"" + std::string(PLACEHOLDER) + "\"";
    const std::size_t r = marked.find(quoted);
    d.json = marked.substr(0, r) + junk.json + marked.substr(r + quoted.size());
    return d;
}

// One read: whether it loaded (with the document's compact text), the peak of bytes held
// beyond what the read records hold at its end, and the fastest of three runs.
struct Cost {
    bool loaded = false;
    std::string text;
    long long growth = 0;
    double seconds = 0.0;
};

std::string compact(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Compact);
    return out;
}

template <class Read>
Cost measure(Read&& read) {
    Cost cost;
    cost.seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
        test::peak_bytes = 0;
        test::live_bytes = 0;
        test::tracking = true;
        const auto start = std::chrono::steady_clock::now();
        auto got = read();
        const auto stop = std::chrono::steady_clock::now();
        test::tracking = false;
        cost.growth = test::peak_bytes.load() - test::live_bytes.load();
        cost.seconds = std::min(cost.seconds, std::chrono::duration<double>(stop - start).count());
        cost.loaded = got.has_value();
        if (got) cost.text = compact(*got);
    }
    return cost;
}

Cost read_json(const Document& d) {
    return measure([&] { return read_model_package_ir_json(d.json); });
}

Cost read_cbor(const Document& d) {
    return measure([&] {
        CborReader reader(d.cbor);
        return read_model_package_ir_cbor(reader);
    });
}

const std::string& clean_document() {
    static const std::string text = [] {
        for (const artifact_test::Kind& kind : artifact_test::every_kind())
            if (kind.name == "rf cart classifier") return model_to_ir_json(artifact_test::train(kind));
        return std::string();
    }();
    return text;
}

// Where the junk goes: the record (by a key only it has), the known key of that record that
// takes a value of another kind, and the junk.
struct Place {
    const char* record;
    const char* anchor;
    const char* known_key;
    Junk junk;
};

std::vector<Place> places() {
    return {
        {"tree", "tree_id", "nodes", small_maps(150'000)},
        {"node", "node_id", "depth", small_maps(150'000)},
        {"split", "threshold_bin", "feature_name", small_maps(150'000)},
        {"leaf", "class_index", "class_value", zeros(700'000)},
        {"stats", "sample_count", "class_counts", small_maps(150'000)},
        {"binning", "boundaries", "boundaries", zeros(700'000)},
        {"bin boundary", "upper_bound", "upper_bound", small_maps(150'000)},
    };
}

constexpr long long BYTES_PER_INPUT_BYTE = 16;

// A refusal may take a few times what the load of the same size takes, plus room for a
// loaded machine; the reads here take milliseconds.
bool about_as_fast(double refusal, double load) { return refusal <= 4 * load + 0.05; }

TEST(HostileReadCost, JunkInsideTaggedRecordsIsBoundedByTheInputOnBothPaths) {
    const std::string& clean = clean_document();
    ASSERT_FALSE(clean.empty());
    for (const Place& place : places()) {
        const Document unknown = with_junk(clean, place.anchor, "junk", place.junk);
        const Document wrong = with_junk(clean, place.anchor, place.known_key, place.junk);
        for (const bool json : {true, false}) {
            const std::string label = std::string(place.record) + (json ? " (JSON)" : " (CBOR)");
            const std::size_t size = json ? unknown.json.size() : unknown.cbor.size();
            const Cost loaded = json ? read_json(unknown) : read_cbor(unknown);
            const Cost refused = json ? read_json(wrong) : read_cbor(wrong);
            ASSERT_TRUE(loaded.loaded) << label;
            EXPECT_EQ(loaded.text, clean) << label;
            EXPECT_FALSE(refused.loaded) << label;
            EXPECT_LE(loaded.growth, BYTES_PER_INPUT_BYTE * static_cast<long long>(size))
                << label << ": " << size << " bytes";
            EXPECT_LE(refused.growth, BYTES_PER_INPUT_BYTE * static_cast<long long>(size))
                << label << ": " << size << " bytes";
            EXPECT_TRUE(about_as_fast(refused.seconds, loaded.seconds))
                << label << ": refused in " << refused.seconds << " s, loaded in " << loaded.seconds << " s";
        }
    }
}

TEST(HostileReadCost, ValueNestedTooDeepIsRefusedAboutAsFastAsTheDocumentLoads) {
    // About 1 MB of junk in a node, then one value nested past the budget, or a shallow one.
    std::string clean = clean_document();
    const Junk bulk = small_maps(100'000);
    const Document shallow = with_junk(with_junk(clean, "node_id", "bulk", bulk).json, "node_id", "deep", nested(2));
    const Document deep = with_junk(with_junk(clean, "node_id", "bulk", bulk).json, "node_id", "deep", nested(300));
    for (const bool json : {true, false}) {
        const Cost loaded = json ? read_json(shallow) : read_cbor(shallow);
        const Cost refused = json ? read_json(deep) : read_cbor(deep);
        const std::size_t size = json ? deep.json.size() : deep.cbor.size();
        ASSERT_TRUE(loaded.loaded) << json;
        EXPECT_FALSE(refused.loaded) << json;
        EXPECT_LE(refused.growth, BYTES_PER_INPUT_BYTE * static_cast<long long>(size)) << json;
        EXPECT_TRUE(about_as_fast(refused.seconds, loaded.seconds))
            << (json ? "JSON" : "CBOR") << ": refused in " << refused.seconds << " s, loaded in " << loaded.seconds << " s";
    }
}

}  // namespace
}  // namespace wendlemoor
