// Build-time generator: turns the page template and the window icons into constant data of the
// program, so nothing is read from a file at run time.
//
//   asset_gen page TEMPLATE OUT.cpp     the template, Brotli-compressed, under "/" + its file
//                                       name, with the CSP hashes of its inline scripts
//   asset_gen icons OUT.cpp PNG...      the window icon's PNG bytes at each of its sizes (square,
//                                       one file a size), smallest first
//
// The build runs it again whenever an input or this program changes, which is what keeps the
// stored script hash in step with the compiled-in template.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::optional<std::string> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::nullopt;
  return bytes;
}

bool write_file(const std::filesystem::path &path, std::string_view text) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> brotli_compress(std::string_view input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const uint8_t *>(input.data()), &size,
                             reinterpret_cast<uint8_t *>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

// A stream that does not decode back to its input must never reach the program.
bool decodes_to(std::string_view compressed, std::string_view original) {
  std::string back(original.size(), '\0');
  size_t size = back.size();
  if (BrotliDecoderDecompress(
          compressed.size(), reinterpret_cast<const uint8_t *>(compressed.data()), &size,
          reinterpret_cast<uint8_t *>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return false;
  return size == original.size() && back == original;
}

bool starts_with_ci(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i])
      return false;
  }
  return true;
}

size_t find_ci(std::string_view text, std::string_view needle, size_t from) {
  for (size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ci(text, at, needle))
      return at;
  }
  return std::string_view::npos;
}

// The ">" that closes a start tag, skipping quoted attribute values.
size_t end_of_start_tag(std::string_view html, size_t from) {
  char quote = 0;
  for (size_t at = from; at < html.size(); ++at) {
    char c = html[at];
    if (quote) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

struct ScriptScan {
  std::vector<std::string_view> bodies; // inline scripts, in document order
  bool complete = true;                 // false when a comment or script never ends
};

// The text between the ">" of each script start tag and the following "</script". Comments
// are skipped, so a script quoted in a note is not taken for one. Scripts that load a file have
// an empty body and are left out: only inline code needs a hash.
ScriptScan inline_scripts(std::string_view html) {
  ScriptScan scan;
  size_t at = 0;
  while (at < html.size()) {
    size_t lt = html.find('<', at);
    if (lt == std::string_view::npos)
      break;
    if (html.compare(lt, 4, "<!--") == 0) {
      size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) {
        scan.complete = false;
        break;
      }
      at = end + 3;
      continue;
    }
    bool script_tag = starts_with_ci(html, lt, "<script") && lt + 7 < html.size() &&
                      (std::isspace(static_cast<unsigned char>(html[lt + 7])) ||
                       html[lt + 7] == '>' || html[lt + 7] == '/');
    if (!script_tag) {
      at = lt + 1;
      continue;
    }
    size_t open_end = end_of_start_tag(html, lt + 7);
    size_t close = open_end == std::string_view::npos ? std::string_view::npos
                                                      : find_ci(html, "</script", open_end + 1);
    if (close == std::string_view::npos) {
      scan.complete = false;
      break;
    }
    std::string_view body = html.substr(open_end + 1, close - open_end - 1);
    if (!body.empty())
      scan.bodies.push_back(body);
    at = close + 8;
  }
  return scan;
}

// The policy source expression for a script: 'sha256-' + base64 of the digest + '.
std::string csp_hash(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// A char array initialiser, sixteen bytes a line; a string literal of this size would exceed
// what the language guarantees a compiler accepts.
std::string char_array(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 8);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += (i % 16 == 0) ? "\n    " : " ";
    out += "'\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
    out += "',";
  }
  return out;
}

// Only base64 and quotes go into these literals; anything else is a generator fault.
std::string string_literal(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || !std::isprint(static_cast<unsigned char>(c)))
      return {};
  }
  std::string literal;
  literal.reserve(text.size() + 2);
  literal.append(1, '"').append(text).append(1, '"');
  return literal;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "asset_gen: %s\n", message.c_str());
  return 1;
}

int generate_page(const std::filesystem::path &template_path, const std::filesystem::path &out) {
  auto html = read_file(template_path);
  if (!html)
    return fail("cannot read " + template_path.string());
  ScriptScan scan = inline_scripts(*html);
  if (!scan.complete)
    return fail(template_path.string() + ": a comment or script element never ends");
  auto compressed = brotli_compress(*html);
  if (!compressed || !decodes_to(*compressed, *html))
    return fail("Brotli compression of " + template_path.string() + " failed");

  std::string page_path = "/" + template_path.filename().string();
  if (string_literal(page_path).empty())
    return fail("unusable page path " + page_path);
  std::ostringstream src;
  src << "// Generated at build time from " << template_path.filename().string()
      << " by asset_gen; edit the template, not this file.\n"
      << "#include \"config/page_assets.h\"\n\n"
      << "namespace brindlemar {\n\nnamespace {\n\n"
      << "// " << html->size() << " bytes of template, Brotli quality " << kBrotliQuality
      << ", window " << kBrotliWindowBits << " bits.\n"
      << "constexpr char kPageBrotli[] = {" << char_array(*compressed) << "\n};\n\n";
  if (scan.bodies.empty()) {
    src << "constexpr std::span<const std::string_view> kPageScriptHashes;\n\n";
  } else {
    src << "constexpr std::string_view kPageScriptHashes[] = {\n";
    for (std::string_view body : scan.bodies)
      src << "    " << string_literal(csp_hash(body)) << ",\n";
    src << "};\n\n";
  }
  src << "constexpr PageAssets::Page kPages[] = {\n"
      << "    {" << string_literal(page_path) << ", {kPageBrotli, sizeof kPageBrotli}},\n};\n\n"
      << "constexpr PageAssets::PageHashes kPageHashes[] = {\n"
      << "    {" << string_literal(page_path) << ", kPageScriptHashes},\n};\n\n"
      << "} // namespace\n\n"
      << "PageAssets embedded_page_assets() {\n"
      << "  return PageAssets{.pages = kPages, .global_hashes = {}, .page_hashes = kPageHashes};\n"
      << "}\n\n"
      << "} // namespace brindlemar\n";
  if (!write_file(out, src.str()))
    return fail("cannot write " + out.string());
  return 0;
}

// Width and height from a PNG's header chunk, which the format puts first.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  constexpr size_t kIhdrAt = 8;
  if (!png.starts_with(kPngSignature) || png.size() < kIhdrAt + 16 ||
      png.substr(kIhdrAt + 4, 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return std::pair{be32(kIhdrAt + 8), be32(kIhdrAt + 12)};
}

struct IconFile {
  std::uint32_t size;
  std::string png;
  std::string name;
};

int generate_icons(const std::filesystem::path &out,
                   const std::vector<std::filesystem::path> &png_paths) {
  std::vector<IconFile> icons;
  for (const auto &path : png_paths) {
    auto png = read_file(path);
    if (!png)
      return fail("cannot read " + path.string());
    auto size = png_size(*png);
    if (!size)
      return fail(path.string() + " is not a PNG file");
    // A window manager picks among the sizes by one number: a rectangle has no place there.
    if (size->first != size->second || size->first == 0 || size->first > 4096)
      return fail(path.string() + " is not a square icon of 1 to 4096 pixels");
    icons.push_back({size->first, std::move(*png), path.filename().string()});
  }
  if (icons.empty())
    return fail("no icon given");
  std::sort(icons.begin(), icons.end(),
            [](const IconFile &a, const IconFile &b) { return a.size < b.size; });
  for (size_t i = 1; i < icons.size(); ++i) {
    if (icons[i].size == icons[i - 1].size)
      return fail(icons[i - 1].name + " and " + icons[i].name + " have the same size");
  }

  std::ostringstream src;
  src << "// Generated at build time from the icon files by asset_gen; edit the icons, not this "
         "file.\n"
      << "#include \"platform/gtk/embedded_icon.h\"\n\n"
      << "namespace brindlemar {\n\nnamespace {\n";
  for (const auto &icon : icons)
    src << "// " << icon.name << "\n"
        << "constexpr char kIcon" << icon.size << "[] = {" << char_array(icon.png) << "\n};\n";
  src << "constexpr EmbeddedIcon kIcons[] = {\n";
  for (const auto &icon : icons)
    src << "    {" << icon.size << ", {kIcon" << icon.size << ", sizeof kIcon" << icon.size
        << "}},\n";
  src << "};\n"
      << "} // namespace\n\n"
      << "std::span<const EmbeddedIcon> embedded_icons() { return kIcons; }\n\n"
      << "} // namespace brindlemar\n";
  if (!write_file(out, src.str()))
    return fail("cannot write " + out.string());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (sodium_init() < 0)
    return fail("libsodium failed to initialise");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "page")
    return generate_page(std::filesystem::path(args[1]), std::filesystem::path(args[2]));
  if (args.size() >= 3 && args[0] == "icons")
    return generate_icons(std::filesystem::path(args[1]),
                          std::vector<std::filesystem::path>(args.begin() + 2, args.end()));
  return fail("usage: asset_gen page TEMPLATE OUT.cpp | asset_gen icons OUT.cpp PNG...");
}
