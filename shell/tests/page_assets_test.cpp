/*
 * Tests the embedded page record, the source that make_page_source builds from it, and the HTML
 * template itself. The source serves the decoded template at one exact path, together with that
 * page's script hashes. brotli_decode, which unpacks the record's payload, is checked on a fixed
 * stream and on damaged input. The PageTemplate fixture decodes the template once per suite and
 * shares it through a static pointer. Its tests pin the text shape, placeholders, comments,
 * edition fences, landmark order, control attributes and the single inline script. Several exact
 * sizes and counts appear in more than one test, so an edit to the template must update all of
 * them together.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_assets.h"
#include "platform/compression.h"

namespace brindlemar {
namespace {

// The only path the record serves; lookups compare it byte for byte, so case, slashes and suffixes
// all matter.
constexpr std::string_view kIndexPath = "/index.html";
// Used both to locate the inline script body for hashing and as an outline landmark, so it must
// match the template's opening tag exactly, nonce placeholder included.
constexpr std::string_view kInlineScriptOpen = "<script nonce=\"%%CSP_NONCE%%\">";

// Builds a fresh source on each call; a missing page gives an empty string, so comparisons against
// it fail instead of crashing.
std::string decoded_template() {
  auto source = make_page_source(embedded_page_assets());
  return source->get(kIndexPath).value_or("");
}

// A script hash as a content security policy source, computed independently of the generator.
std::string sha256_source(std::string_view script) {
  // sodium_init returns 0 on its first success and 1 when already initialised, so accepting any
  // value of 0 or more lets several tests call this.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(script.data()), script.size());
  // The encoded length includes the terminating null, so the buffer converts straight to a
  // std::string. A 32-byte digest gives 44 base64 characters; with "'sha256-" (8) and the closing
  // quote (1) the source is 53 long.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// Matches don't overlap because the search resumes past the end of each one: "aaaa" holds "aa"
// twice, not three times.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

TEST(PageSource, ServesTheTemplateOnlyAtItsExactPath) {
  auto source = make_page_source(embedded_page_assets());
  source->setup();
  // After setup, list reports exactly one path.
  EXPECT_EQ(source->list(), std::vector<std::string>{"/index.html"});

  auto page = source->get(kIndexPath);
  ASSERT_TRUE(page);
  // The decoded length; HasTheStatedTextShape holds the same figure, so the two change together.
  EXPECT_EQ(page->size(), 14608u);
  EXPECT_EQ(source->script_hashes(kIndexPath).size(), 1u);

  // Near misses of the real path: root, empty, no leading slash, another extension, other case,
  // trailing or doubled slash, a query, and the path followed by a NUL byte. All must get no page
  // and no hashes, so the lookup neither normalises the path nor stops at a null.
  const std::string_view kOtherPaths[] = {
      "/",
      "",
      "index.html",
      "/index.htm",
      "/INDEX.HTML",
      "/index.html/",
      "//index.html",
      "/index.html?x",
      std::string_view("/index.html\0", 12),
  };
  for (std::string_view path : kOtherPaths) {
    SCOPED_TRACE(std::string(path));
    EXPECT_FALSE(source->get(path));
    EXPECT_TRUE(source->script_hashes(path).empty());
  }
}

// Reads the raw record without a source. It must hold one page at the index path and one hash list
// for that page, and no hashes that apply to every page.
TEST(PageSource, RecordHasOnePageOneHashAndNoGlobalHashes) {
  PageAssets assets = embedded_page_assets();
  ASSERT_EQ(assets.pages.size(), 1u);
  EXPECT_EQ(assets.pages[0].path, kIndexPath);
  EXPECT_TRUE(assets.global_hashes.empty());
  ASSERT_EQ(assets.page_hashes.size(), 1u);
  EXPECT_EQ(assets.page_hashes[0].path, kIndexPath);
  EXPECT_EQ(assets.page_hashes[0].hashes.size(), 1u);
}

// A hand-made record shows that the global hashes follow the page's own, and only for pages
// in the table.
TEST(PageSource, AddsGlobalHashesAfterThePagesOwn) {
  // The tables are static constexpr so they outlive the record and the source built from them.
  static constexpr std::string_view kOwn[] = {"'sha256-own'"};
  static constexpr std::string_view kGlobal[] = {"'sha256-global'"};
  // Both pages leave their second field empty; only hash lookups are exercised, and setup is never
  // called.
  static constexpr PageAssets::Page kPages[] = {{"/a.html", {}}, {"/b.html", {}}};
  static constexpr PageAssets::PageHashes kHashes[] = {{"/a.html", kOwn}};
  auto source =
      make_page_source({.pages = kPages, .global_hashes = kGlobal, .page_hashes = kHashes});
  // The page's own hash comes first, then the global one.
  EXPECT_EQ(source->script_hashes("/a.html"),
            (std::vector<std::string>{"'sha256-own'", "'sha256-global'"}));
  // /b.html is in the page table but has no entry in page_hashes, so it gets the global hash
  // alone.
  EXPECT_EQ(source->script_hashes("/b.html"), std::vector<std::string>{"'sha256-global'"});
  // /c.html is not in the page table, so even the global hashes are withheld.
  EXPECT_TRUE(source->script_hashes("/c.html").empty());
}

TEST(PageSource, EmbeddedCopyIsTheTemplateInTheTree) {
  // The file is opened in binary mode so line endings are compared as stored.
  // BRINDLEMAR_SOURCE_ROOT must be defined at compile time.
  std::ifstream in(std::string(BRINDLEMAR_SOURCE_ROOT) + "/overlay/index.html", std::ios::binary);
  ASSERT_TRUE(in);
  std::string on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(decoded_template(), on_disk);
}

// The script body is the text between the nonce-bearing opening tag and the next "</script>". The
// stored hash must equal an independent SHA-256 of exactly that text.
TEST(PageSource, StoredHashIsTheSha256OfTheInlineScript) {
  std::string html = decoded_template();
  size_t open = html.find(kInlineScriptOpen);
  ASSERT_NE(open, std::string::npos);
  size_t body = open + kInlineScriptOpen.size();
  size_t close = html.find("</script>", body);
  ASSERT_NE(close, std::string::npos);
  std::string_view script = std::string_view(html).substr(body, close - body);

  auto hashes = make_page_source(embedded_page_assets())->script_hashes(kIndexPath);
  ASSERT_EQ(hashes.size(), 1u);
  // 53 characters: the 8-character quoted prefix, 44 base64 characters for the 32-byte digest, and
  // the closing quote.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(hashes[0], sha256_source(script));

  // White space is part of the hashed text.
  std::string trimmed(script.substr(1));
  // Dropping only the first character must change the hash, so the generator hashes the body
  // exactly as it stands between the tags.
  EXPECT_NE(hashes[0], sha256_source(trimmed));
}

// 48,000 bytes of a repeated line, as the brotli tool compresses it: several output chunks.
TEST(BrotliDecode, DecodesOutputLargerThanOneChunk) {
  constexpr char kStream[] = "\xe2\x6f\x17\xbf\x3c\x38\x86\xda\xac\xe1\xc7\x83\x31\x80\x2a\xb3"
                             "\x00\x80\xc4\xa2\xe6\x91\xd5\xb3\xf7";
  // 3000 copies of the 16-character line make the 48,000 bytes the stream decodes to.
  std::string expected;
  for (int i = 0; i < 3000; ++i)
    expected += "0123456789abcdef";
  // sizeof counts the literal's terminating null, which is not part of the stream, so one byte is
  // dropped. The explicit length also keeps any zero byte inside the stream.
  EXPECT_EQ(brotli_decode(std::string_view(kStream, sizeof kStream - 1)), expected);
}

// The real compressed template must decode first. After that, each damaged variant must be
// refused: nothing at all, one byte missing, half the stream, one trailing byte, and plain text.
TEST(BrotliDecode, RejectsDamagedStreams) {
  std::string_view good = embedded_page_assets().pages[0].brotli;
  ASSERT_TRUE(brotli_decode(good));
  // The inputs are owning strings because the truncated and extended variants are built at run
  // time.
  const struct {
    std::string_view name;
    std::string input;
  } kCases[] = {
      {"empty", ""},
      {"cut short", std::string(good.substr(0, good.size() - 1))},
      {"cut in half", std::string(good.substr(0, good.size() / 2))},
      {"extra bytes after the stream", std::string(good) + "x"},
      {"not Brotli", "<!DOCTYPE html>"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(brotli_decode(c.input));
  }
}

// The unprocessed template as the program carries it. The backend fills in its placeholders and
// resolves its edition fences; these tests hold the facts the shell and the backend rely on.
class PageTemplate : public ::testing::Test {
protected:
  // The template is decoded once for the whole suite and kept on the heap until TearDownTestSuite.
  // The views html() returns therefore stay valid in every test of the fixture, and outside the
  // suite the pointer is null.
  static void SetUpTestSuite() { s_html = new std::string(decoded_template()); }
  static void TearDownTestSuite() {
    delete s_html;
    s_html = nullptr;
  }
  static std::string_view html() { return *s_html; }

  // Offsets index into html(), and the body view points into the same shared string.
  struct Comment {
    size_t begin; // at "<!--"
    size_t end;   // just past "-->"
    std::string_view body;
  };
  // Each "<!--" is closed by the first "-->" found from four bytes on, so "<!-->" is not closed by
  // its own opener. The next search resumes past the close, so an opener inside a body never
  // starts a comment. An unclosed opener ends the scan. For "<!--x-->" this gives begin 0, end 8
  // and body "x".
  static std::vector<Comment> comments() {
    std::vector<Comment> found;
    std::string_view text = html();
    for (size_t at = text.find("<!--"); at != std::string_view::npos;) {
      size_t close = text.find("-->", at + 4);
      if (close == std::string_view::npos)
        break;
      found.push_back({at, close + 3, text.substr(at + 4, close - at - 4)});
      at = text.find("<!--", close + 3);
    }
    return found;
  }

private:
  static inline std::string *s_html = nullptr;
};

TEST_F(PageTemplate, HasTheStatedTextShape) {
  EXPECT_EQ(html().size(), 14608u);
  // 207 newlines and no final newline make 208 lines.
  EXPECT_EQ(count_of(html(), "\n"), 207u);
  EXPECT_NE(html().back(), '\n');
  EXPECT_EQ(count_of(html(), "\r"), 0u);
  EXPECT_EQ(count_of(html(), "\t"), 0u);

  // Decoding UTF-8 by hand: every byte sequence must be well formed.
  std::set<char32_t> non_ascii;
  std::string_view text = html();
  // Decodes UTF-8 by hand and collects every non-ASCII code point.
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets the number of continuation bytes: 0xF0 and up takes 3, 0xE0 takes 2, 0xC0
    // takes 1. Bytes 0x80 to 0xBF give 0, which the next assertion reports as a stray
    // continuation.
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    ASSERT_GT(extra, 0u) << "stray continuation byte at " << i;
    // The sequence's last byte, at i + extra, must lie inside the text.
    ASSERT_LE(i + extra, text.size() - 1);
    // 0x3F >> extra keeps 5, 4 or 3 payload bits of the lead byte. For U+2014, encoded E2 80 94:
    // extra is 2 and 0xE2 & 0x0F is 2. Then (2 << 6) | 0 gives 0x80, and (0x80 << 6) | 0x14 gives
    // 0x2014.
    char32_t cp = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      ASSERT_EQ(cont & 0xC0, 0x80) << "bad continuation byte at " << i + k;
      cp = (cp << 6) | (cont & 0x3F);
    }
    non_ascii.insert(cp);
    i += extra + 1;
  }
  // The em dash and ellipsis from the outline, plus the gear and cross glyphs used as button
  // labels in ControlsNameTheirActions.
  EXPECT_EQ(non_ascii, (std::set<char32_t>{U'\u2014', U'\u2026', U'\u2699', U'\u2715'}));
}

TEST_F(PageTemplate, HoldsEveryPlaceholderTheStatedNumberOfTimes) {
  std::map<std::string, int> found;
  std::string_view text = html();
  // Each "%%" is paired with the next one, and the search resumes after the pair. An odd count
  // fails, as does an empty name or one with anything other than capitals and underscores.
  for (size_t at = text.find("%%"); at != std::string_view::npos;) {
    size_t end = text.find("%%", at + 2);
    ASSERT_NE(end, std::string_view::npos) << "unpaired %% at " << at;
    std::string name(text.substr(at + 2, end - at - 2));
    ASSERT_FALSE(name.empty());
    for (char c : name)
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << "odd placeholder " << name;
    ++found[name];
    at = text.find("%%", end + 2);
  }
  // PRODUCT_NAME's six uses are the title, the icon tooltip, the close button title, and the exit
  // dialog's title, body and confirm button.
  const std::map<std::string, int> kExpected = {
      {"THEME", 1},     {"PRODUCT_NAME", 6},   {"BUILD_LABEL", 1},
      {"VIEW_PLAY", 1}, {"VIEW_CALIBRATE", 1}, {"VIEW_TRAIN", 1},
      {"CSP_NONCE", 1}, {"WS_TOKEN", 1},       {"DEFAULT_IDENTITY", 1},
      {"EDITION", 1},
  };
  EXPECT_EQ(found, kExpected);
}

// A comment ends at its first "-->": a comment that quoted a marker would end early and leave
// the rest of its text, and a stray "-->", in the page.
TEST_F(PageTemplate, CommentsQuoteNoMarkerAndEndOnlyOnce) {
  auto all = comments();
  ASSERT_FALSE(all.empty());
  // Both totals over the whole text must equal the number of comments found. So no "<!--" hides
  // inside a comment, and no stray "-->" sits outside one.
  EXPECT_EQ(count_of(html(), "-->"), all.size());
  EXPECT_EQ(count_of(html(), "<!--"), all.size());
  const std::set<std::string_view> kMarkers = {"edition:full", "/edition:full", "edition:qel",
                                               "/edition:qel"};
  for (const Comment &c : all) {
    // Fence markers are exact bodies and are skipped. No other comment may quote a marker, an
    // opener, "--" or a placeholder, since a placeholder in a comment would also be counted and
    // filled in.
    if (kMarkers.count(c.body))
      continue;
    SCOPED_TRACE(std::string(c.body.substr(0, 40)));
    EXPECT_EQ(c.body.find("<!--"), std::string_view::npos);
    EXPECT_EQ(c.body.find("edition:"), std::string_view::npos);
    EXPECT_EQ(c.body.find("--"), std::string_view::npos);
    EXPECT_EQ(c.body.find("%%"), std::string_view::npos);
  }
}

// Pairs fence comments into blocks. An opener records its edition and where its comment ends, and
// the matching closer yields the text between. Nesting, a closer without its opener, a mismatched
// edition or an unclosed fence all fail.
TEST_F(PageTemplate, FencesWrapTheStatedBlocks) {
  struct Block {
    std::string edition;
    std::string_view content;
  };
  std::vector<Block> blocks;
  std::string open_edition;
  size_t open_end = 0;
  for (const Comment &c : comments()) {
    if (!c.body.starts_with("edition:") && !c.body.starts_with("/edition:"))
      continue;
    bool closing = c.body.front() == '/';
    // The edition is the text after the colon, so "edition:full" and "/edition:full" both give
    // "full".
    std::string edition(c.body.substr(c.body.find(':') + 1));
    if (closing) {
      ASSERT_EQ(open_edition, edition) << "closing marker without its opening";
      // The content runs from just past the opening comment to the start of the closing one, so
      // neither marker is included.
      blocks.push_back({edition, html().substr(open_end, c.begin - open_end)});
      open_edition.clear();
    } else {
      ASSERT_TRUE(open_edition.empty()) << edition << " opened inside " << open_edition;
      open_edition = edition;
      open_end = c.end;
    }
  }
  ASSERT_TRUE(open_edition.empty()) << "fence left open";

  // Each fenced element appears once in the template, inside its own block.
  const struct {
    std::string_view edition;
    std::vector<std::string_view> holds;
  } kBlocks[] = {
      {"full", {"href=\"/static/view-tools.css\""}},
      {"qel", {"class=\"ov-edition\""}},
      {"full", {"id=\"viewCalibrateBtn\"", "id=\"viewTrainBtn\""}},
      {"qel", {"id=\"getBrindlemarBtn\""}},
      {"full", {"id=\"view-calibrate\"", "id=\"view-train\""}},
      {"full", {"src=\"/static/calibrate-core.js\"", "src=\"/static/train-core.js\""}},
  };
  // Adding or removing a fence anywhere changes this count.
  ASSERT_EQ(blocks.size(), std::size(kBlocks));
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(blocks[i].edition, kBlocks[i].edition);
    for (std::string_view needle : kBlocks[i].holds) {
      EXPECT_EQ(count_of(blocks[i].content, needle), 1u) << needle;
      EXPECT_EQ(count_of(html(), needle), 1u) << needle;
    }
  }
}

// Order matters to the backend's scripts and stylesheets: a table of landmarks in document
// order, each found after the one before.
TEST_F(PageTemplate, KeepsTheDocumentOutlineInOrder) {
  // The four data-light entries appear twice: once in the icon and once in the bar's lights, in
  // the same order.
  const std::string_view kOutline[] = {
      "<!DOCTYPE html>\n<html lang=\"en\" data-theme=\"%%THEME%%\">",
      "<meta charset=\"utf-8\">",
      "<title>%%PRODUCT_NAME%%</title>",
      "href=\"/static/brand/favicon.ico\" sizes=\"16x16 32x32 48x48 64x64\"",
      "href=\"/static/app.css\"",
      "href=\"/static/view-play.css\"",
      "href=\"/static/view-tools.css\"",
      "href=\"/static/onboarding.css\"",
      "href=\"/static/help.css\"",
      "</head>",
      "<body class=\"state-collapsed qz-profile-play\">",
      "id=\"overlayIcon\" class=\"overlay-icon\" title=\"%%PRODUCT_NAME%% \u2014 click to open, "
      "drag to move\"",
      "src=\"/static/brand/die-colour.svg\" alt=\"\" aria-hidden=\"true\" draggable=\"false\"",
      "data-light=\"camera\"",
      "data-light=\"autodetect\"",
      "data-light=\"session\"",
      "data-light=\"outputs\"",
      "id=\"iconBadge\"",
      "id=\"appRoot\" class=\"app-root\"",
      "id=\"ovBar\" class=\"ov-bar\"",
      "class=\"ov-drag\" data-overlay-drag>",
      "data-overlay-drag title=\"%%BUILD_LABEL%%\" aria-label=\"Brindlemar\"",
      "class=\"ov-logo ov-logo-dark\" src=\"/static/brand/wordmark.svg\"",
      "class=\"ov-logo ov-logo-light\" src=\"/static/brand/wordmark-light.svg\"",
      "<span class=\"ov-edition\">Qel</span>",
      "id=\"ovIdentity\"",
      "class=\"ov-bar-right\"",
      "id=\"ovLights\" class=\"ov-lights\" tabindex=\"0\"",
      "data-light=\"camera\"",
      "data-light=\"autodetect\"",
      "data-light=\"session\"",
      "data-light=\"outputs\"",
      "id=\"ovLightsDown\" class=\"ov-lights-down\">reconnecting\u2026</span>",
      "id=\"ovLightsPop\" class=\"ov-lights-pop\" role=\"tooltip\"",
      "id=\"viewPlayBtn\" class=\"ov-btn view-btn on\"",
      "class=\"ov-playonly\"><button id=\"gearBtn\"",
      "id=\"viewCalibrateBtn\"",
      "id=\"viewTrainBtn\"",
      "id=\"getBrindlemarBtn\" class=\"ov-btn ov-getfull\"",
      "id=\"closeBtn\"",
      "<div id=\"view-play\" class=\"view active\">%%VIEW_PLAY%%</div>",
      "<div id=\"view-calibrate\" class=\"view qz-tools\">%%VIEW_CALIBRATE%%</div>",
      "<div id=\"view-train\" class=\"view qz-tools\">%%VIEW_TRAIN%%</div>",
      "id=\"exitBackdrop\" class=\"ov-modal-backdrop\"",
      "class=\"panel ov-modal\"",
      "class=\"ov-modal-title\">Exit %%PRODUCT_NAME%%?<",
      "class=\"ov-modal-body\">Are you sure you want to exit %%PRODUCT_NAME%%?<",
      "class=\"ov-modal-actions\"",
      "class=\"secondary\"",
      ">Exit %%PRODUCT_NAME%%</button>",
      kInlineScriptOpen,
      "src=\"/static/player-core.js\"",
      "src=\"/static/anchor.js\"",
      "src=\"/static/window-profiles.js\"",
      "src=\"/static/onboarding.js\"",
      "src=\"/static/help.js\"",
      "src=\"/static/view-switch.js\"",
      "src=\"/static/play-core.js\"",
      "src=\"/static/calibrate-core.js\"",
      "src=\"/static/train-core.js\"",
      "</body>\n</html>",
  };
  size_t at = 0;
  for (std::string_view landmark : kOutline) {
    size_t found = html().find(landmark, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << landmark;
    // Each landmark is searched from the end of the previous match. This enforces the order and
    // stops one landmark from overlapping the one before.
    at = found + landmark.size();
  }
  // The last landmark must end exactly at the end of the text, which agrees with the missing final
  // newline.
  EXPECT_EQ(at, html().size());
}

// The backend's scripts find each control by its action; the view buttons also by their view.
TEST_F(PageTemplate, ControlsNameTheirActions) {
  // Finds the first occurrence of the marker, backs up to the preceding '<' and runs to the next
  // '>', giving the whole start tag. A missing marker gives an empty view, which then fails the
  // starts_with check.
  auto start_tag = [](std::string_view marker) -> std::string_view {
    size_t at = html().find(marker);
    if (at == std::string_view::npos)
      return {};
    size_t open = html().rfind('<', at);
    return html().substr(open, html().find('>', at) - open + 1);
  };
  // Each listed attribute must appear in the control's button start tag, in any order.
  const struct {
    std::string_view marker;
    std::vector<std::string_view> attributes;
  } kCases[] = {
      {"id=\"viewPlayBtn\"",
       {"title=\"Play (click again to minimize)\"", "data-act=\"setView\"", "data-view=\"play\""}},
      {"id=\"viewCalibrateBtn\"",
       {"title=\"Calibrate (click again to minimize)\"", "data-act=\"setView\"",
        "data-view=\"calibrate\""}},
      {"id=\"viewTrainBtn\"",
       {"title=\"Train (click again to minimize)\"", "data-act=\"setView\"",
        "data-view=\"train\""}},
      {"id=\"gearBtn\"", {"title=\"Settings\"", "data-act=\"toggleSettings\""}},
      {"id=\"getBrindlemarBtn\"",
       {"data-act=\"openExternal\"", "data-url=\"https://brindlemar.app\""}},
      {"id=\"closeBtn\"", {"title=\"Exit %%PRODUCT_NAME%%\"", "data-act=\"openExitConfirm\""}},
      {"data-act=\"closeExitConfirm\"", {"class=\"secondary\""}},
      {"data-act=\"confirmExit\"", {"type=\"button\""}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.marker));
    std::string_view tag = start_tag(c.marker);
    ASSERT_TRUE(tag.starts_with("<button")) << tag;
    for (std::string_view attribute : c.attributes)
      EXPECT_NE(tag.find(attribute), std::string_view::npos) << attribute;
  }
  // Each label must follow its action attribute directly, so that attribute is the last one in its
  // tag.
  EXPECT_NE(html().find("data-act=\"toggleSettings\">\u2699</button>"), std::string_view::npos);
  EXPECT_NE(html().find("data-act=\"openExitConfirm\">\u2715</button>"), std::string_view::npos);
  EXPECT_NE(html().find("data-act=\"closeExitConfirm\">Cancel</button>"), std::string_view::npos);
  EXPECT_NE(html().find("data-act=\"confirmExit\">Exit %%PRODUCT_NAME%%</button>"),
            std::string_view::npos);
}

TEST_F(PageTemplate, HasOneInlineScriptThatSetsTheGlobalsInOrder) {
  std::string_view text = html();
  std::vector<std::string_view> bodies;
  // Every script element is visited. Those that only load a file by src have nothing between the
  // tags and are skipped.
  for (size_t at = text.find("<script"); at != std::string_view::npos;
       at = text.find("<script", at + 1)) {
    size_t open_end = text.find('>', at);
    size_t close = text.find("</script>", open_end);
    ASSERT_NE(close, std::string_view::npos);
    // At least one character must lie between the opening tag's '>' and "</script>".
    if (close > open_end + 1)
      bodies.push_back(text.substr(open_end + 1, close - open_end - 1));
  }
  ASSERT_EQ(bodies.size(), 1u);
  std::string_view script = bodies[0];
  // Any change to the script also changes its stored hash, which
  // StoredHashIsTheSha256OfTheInlineScript checks.
  EXPECT_EQ(script.size(), 541u);
  EXPECT_NE(script.find("/overlay"), std::string_view::npos);

  // Inside the script, the quoted token and identity placeholders come first, then the three
  // assignments, and the edition placeholder after them. Each step is searched from the end of the
  // one before.
  const std::string_view kSteps[] = {"\"%%WS_TOKEN%%\"", "\"%%DEFAULT_IDENTITY%%\"",
                                     "QZ_WS_TOKEN =",    "QZ_IDENTITY =",
                                     "QZ_EDITION =",     "\"%%EDITION%%\""};
  size_t at = 0;
  for (std::string_view step : kSteps) {
    size_t found = script.find(step, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << step;
    at = found + step.size();
  }
}

} // namespace
} // namespace brindlemar
