#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/compression.h"

namespace brindlemar {

namespace {
struct DecoderDeleter {
  void operator()(BrotliDecoderState *state) const { BrotliDecoderDestroyInstance(state); }
};
} // namespace

std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder)
    return std::nullopt;

  // The decoded size is not stored in the stream, so the output grows chunk by chunk.
  const auto *next_in = reinterpret_cast<const std::uint8_t *>(compressed.data());
  size_t avail_in = compressed.size();
  std::array<std::uint8_t, 16 * 1024> chunk;
  std::string out;
  for (;;) {
    std::uint8_t *next_out = chunk.data();
    size_t avail_out = chunk.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char *>(chunk.data()), chunk.size() - avail_out);
    switch (result) {
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      continue;
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (avail_in != 0)
        return std::nullopt;
      return out;
    default:
      // An error, or a stream that wants more input than there is: it was cut short.
      return std::nullopt;
    }
  }
}

} // namespace brindlemar
