/*
 * Checks a camera's custom FFmpeg text word by word against a fixed table of allowed options, each
 * bound to the input part, the output part or both. The text is split into words and paired into
 * items by parseCustomArgsString and parseArgs. Each item's option is looked up by exact name and
 * part. Its value is then checked by the rule's kind: bounded regexes for the numeric and name
 * kinds, and the rule's own name list for OneOf, FlagsOf and FilterChain. CustomArgsRefusal
 * reports the first refused item, while AllowedCustomOptions keeps the passing items in order and
 * logs the rest.
 */
#include "capture/custom_arg_rules.h"

#include <algorithm>
#include <regex>
#include <span>

#include <fmt/format.h>

#include "app/log.h"
#include "base/strings.h"

namespace capture {

namespace {

// Selects how valueFits checks an option's value; the examples show values the check accepts.
enum class ValueKind {
  // A Flag rule passes only as a bare option: valueFits refuses every value for it, and
  // itemRefusal answers Flag rules before calling valueFits.
  Flag,         // no value
  WholeNumber,  // 15000000
  Number,       // 23, 18.5
  Size,         // 300k, 2M, 1000000
  Rate,         // 10, 29.97, 30000/1001
  VideoSize,    // 1280x720
  Name,         // yuv420p, ultrafast, high
  Level,        // 4.1, 41
  OneOf,        // one of the rule's names
  FlagsOf,      // the rule's names joined by "+" or "-" (+genpts+discardcorrupt)
  FilterChain,  // the rule's names joined by ",", each with "=" and its arguments
};

// Which part of the command line an option belongs to.
constexpr unsigned kIn = 1;
// These are bits, so a rule can belong to both parts as kIn | kOut (as -r and -flags do); ruleFor
// tests only the bit of the part asked for.
constexpr unsigned kOut = 2;

struct OptionRule {
  std::string_view option;
  unsigned parts;
  ValueKind kind;
  // Read only by the OneOf, FlagsOf and FilterChain kinds; with the empty default, such a rule
  // would refuse every value except "none".
  std::span<const std::string_view> names = {};
};

constexpr std::string_view kZeroOrOne[] = {"0", "1"};
constexpr std::string_view kRTSPTransports[] = {"tcp", "udp", "udp_multicast", "http", "https"};
// "listen" would make FFmpeg an RTSP server on a port of this machine.
constexpr std::string_view kRTSPFlags[] = {"prefer_tcp", "filter_src"};
constexpr std::string_view kFormatFlags[] = {"nobuffer", "genpts",  "igndts",   "ignidx", "discardcorrupt",
                                             "nofillin", "noparse", "fastseek", "sortdts"};
constexpr std::string_view kCodecFlags[] = {"low_delay", "global_header", "cgop"};
constexpr std::string_view kMediaTypes[] = {"video", "audio", "data", "subtitle"};
constexpr std::string_view kHWAccels[] = {"auto", "cuda",    "qsv",   "vaapi",       "vdpau",
                                          "drm",  "d3d11va", "dxva2", "videotoolbox"};
constexpr std::string_view kVideoDecoders[] = {"h264",        "hevc",     "mjpeg",    "h264_cuvid",   "hevc_cuvid",
                                               "mjpeg_cuvid", "h264_qsv", "hevc_qsv", "h264_v4l2m2m", "rawvideo"};
// "copy" is on this list only, not among the decoders, so "-c:v copy" passes in the output part
// and is refused in the input part.
constexpr std::string_view kVideoEncoders[] = {
    "copy",     "libx264",   "libx265",     "h264_nvenc", "hevc_nvenc",        "h264_qsv",         "hevc_qsv",
    "h264_amf", "hevc_amf",  "h264_vaapi",  "hevc_vaapi", "h264_v4l2m2m",      "h264_mf",          "hevc_mf",
    "mjpeg",    "mjpeg_qsv", "mjpeg_vaapi", "h264_omx",   "h264_videotoolbox", "hevc_videotoolbox"};
constexpr std::string_view kAudioCodecs[] = {"copy", "aac",       "libopus",  "libmp3lame", "mp2",
                                             "ac3",  "pcm_mulaw", "pcm_alaw", "pcm_s16le"};
constexpr std::string_view kFpsModes[] = {"passthrough", "cfr", "vfr", "drop", "auto"};
constexpr std::string_view kNegativeTs[] = {"auto", "disabled", "make_non_negative", "make_zero"};
// Filters that only reshape the pictures they are given; none of them opens
// a file (movie, amovie, subtitles, ass, drawtext, lut3d and the like do).
constexpr std::string_view kVideoFilters[] = {"scale",   "fps",   "format", "crop",   "pad",   "transpose",
                                              "hflip",   "vflip", "setsar", "setdar", "yadif", "hqdn3d",
                                              "unsharp", "eq",    "setpts", "null"};
constexpr std::string_view kBitstreamFilters[] = {
    "h264_mp4toannexb", "hevc_mp4toannexb", "aac_adtstoasc", "extract_extradata", "dump_extra", "remove_extra", "null"};

// An option found in none of the three tables is refused in both parts. Names match exactly and
// are case sensitive, so "-C:v" or "-r " is unknown.
constexpr OptionRule kRules[] = {
    // The camera's input.
    {"-rtsp_transport", kIn, ValueKind::OneOf, kRTSPTransports},
    {"-rtsp_flags", kIn, ValueKind::FlagsOf, kRTSPFlags},
    {"-timeout", kIn, ValueKind::WholeNumber},
    {"-stimeout", kIn, ValueKind::WholeNumber},
    {"-rw_timeout", kIn, ValueKind::WholeNumber},
    {"-analyzeduration", kIn, ValueKind::Size},
    {"-probesize", kIn, ValueKind::Size},
    {"-rtbufsize", kIn, ValueKind::Size},
    {"-buffer_size", kIn, ValueKind::Size},
    {"-fflags", kIn, ValueKind::FlagsOf, kFormatFlags},
    {"-use_wallclock_as_timestamps", kIn, ValueKind::OneOf, kZeroOrOne},
    {"-thread_queue_size", kIn, ValueKind::WholeNumber},
    {"-max_delay", kIn, ValueKind::WholeNumber},
    {"-reorder_queue_size", kIn, ValueKind::WholeNumber},
    {"-framerate", kIn, ValueKind::Rate},
    {"-video_size", kIn, ValueKind::VideoSize},
    {"-input_format", kIn, ValueKind::Name},
    {"-pixel_format", kIn, ValueKind::Name},
    {"-hwaccel", kIn, ValueKind::OneOf, kHWAccels},
    {"-allowed_media_types", kIn, ValueKind::FlagsOf, kMediaTypes},
    // Both parts.
    {"-r", kIn | kOut, ValueKind::Rate},
    {"-flags", kIn | kOut, ValueKind::FlagsOf, kCodecFlags},
    // The output encoding.
    {"-preset", kOut, ValueKind::Name},
    {"-tune", kOut, ValueKind::Name},
    {"-profile:v", kOut, ValueKind::Name},
    {"-pix_fmt", kOut, ValueKind::Name},
    {"-crf", kOut, ValueKind::Number},
    {"-qp", kOut, ValueKind::Number},
    {"-b:v", kOut, ValueKind::Size},
    {"-maxrate", kOut, ValueKind::Size},
    {"-minrate", kOut, ValueKind::Size},
    {"-bufsize", kOut, ValueKind::Size},
    {"-b:a", kOut, ValueKind::Size},
    {"-g", kOut, ValueKind::WholeNumber},
    {"-keyint_min", kOut, ValueKind::WholeNumber},
    {"-bf", kOut, ValueKind::WholeNumber},
    {"-threads", kOut, ValueKind::WholeNumber},
    {"-ar", kOut, ValueKind::WholeNumber},
    {"-ac", kOut, ValueKind::WholeNumber},
    {"-max_muxing_queue_size", kOut, ValueKind::WholeNumber},
    {"-segment_time", kOut, ValueKind::WholeNumber},
    {"-level", kOut, ValueKind::Level},
    {"-level:v", kOut, ValueKind::Level},
    {"-vf", kOut, ValueKind::FilterChain, kVideoFilters},
    {"-filter:v", kOut, ValueKind::FilterChain, kVideoFilters},
    {"-bsf:v", kOut, ValueKind::FilterChain, kBitstreamFilters},
    {"-bsf:a", kOut, ValueKind::FilterChain, kBitstreamFilters},
    {"-c:a", kOut, ValueKind::OneOf, kAudioCodecs},
    {"-acodec", kOut, ValueKind::OneOf, kAudioCodecs},
    {"-an", kOut, ValueKind::Flag},
    {"-sn", kOut, ValueKind::Flag},
    {"-dn", kOut, ValueKind::Flag},
    {"-fps_mode", kOut, ValueKind::OneOf, kFpsModes},
    {"-vsync", kOut, ValueKind::OneOf, kFpsModes},
    {"-avoid_negative_ts", kOut, ValueKind::OneOf, kNegativeTs},
};

// The video codec is chosen on both sides, from different lists.
constexpr OptionRule kInputCodecRules[] = {{"-c:v", kIn, ValueKind::OneOf, kVideoDecoders},
                                           {"-vcodec", kIn, ValueKind::OneOf, kVideoDecoders}};
constexpr OptionRule kOutputCodecRules[] = {{"-c:v", kOut, ValueKind::OneOf, kVideoEncoders},
                                            {"-vcodec", kOut, ValueKind::OneOf, kVideoEncoders}};

unsigned bitOf(CustomArgsPart part) { return part == CustomArgsPart::Input ? kIn : kOut; }

// Returns the first rule whose option equals the given text and whose parts include the part's
// bit. Example: "-c:v" asked for Output finds nothing in kRules. It skips the kIn-only entry of
// kInputCodecRules and returns the encoder rule, so each part checks against its own codec list.
const OptionRule* ruleFor(std::string_view option, CustomArgsPart part) {
  const auto named = [&](const OptionRule& rule) { return rule.option == option && (rule.parts & bitOf(part)); };
  for (const auto& rules : {std::span<const OptionRule>(kRules), std::span<const OptionRule>(kInputCodecRules),
                            std::span<const OptionRule>(kOutputCodecRules)}) {
    if (auto found = std::find_if(rules.begin(), rules.end(), named); found != rules.end()) return &*found;
  }
  return nullptr;
}

// regex_match must cover the whole value, not a piece of it, so "10;x" fails the whole-number
// pattern even though it starts with digits.
bool fullMatch(std::string_view value, const std::regex& pattern) {
  return std::regex_match(value.begin(), value.end(), pattern);
}

// Exact, case-sensitive comparison: "TCP" is not "tcp".
bool isOneOf(std::string_view value, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// "+genpts+discardcorrupt", "nobuffer", "-sortdts": names, each after an
// optional "+" or "-".
bool isFlagSet(std::string_view value, std::span<const std::string_view> names) {
  // An empty value is refused outright; the loop below would otherwise accept it by never running.
  if (value.empty()) return false;
  size_t at = 0;
  while (at < value.size()) {
    // Only one sign is skipped per name. In "++genpts" the second '+' ends an empty name, which
    // isOneOf refuses.
    if (value[at] == '+' || value[at] == '-') ++at;
    const size_t end = value.find_first_of("+-", at);
    // Trace of "+genpts+discardcorrupt": at 0 the '+' is skipped, "genpts" runs up to the next '+'
    // at 7, and at moves there. The second '+' is skipped, "discardcorrupt" runs to the end, and
    // at becomes the size. A trailing sign, as in "genpts+", leaves an empty last name and fails.
    const std::string_view name = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!isOneOf(name, names)) return false;
    at = end == std::string_view::npos ? value.size() : end;
  }
  return true;
}

// "scale=1280:-2,fps=10": named filters joined by ","; their arguments
// are plain expressions (no quotes, escapes, labels or ";" that would start
// another chain).
bool isFilterChain(std::string_view value, std::span<const std::string_view> names) {
  // The argument characters leave out quotes, backslashes, blanks, brackets and ";", so an
  // argument can neither label pads nor open another chain.
  static const std::regex kArguments(R"([A-Za-z0-9_.:=+\-*/()]+)");
  if (value.empty()) return false;
  for (const std::string& filter : base::Split(std::string(value), ",")) {
    const size_t equals = filter.find('=');
    // With no '=', substr(0, npos) makes the whole piece the name, so "hflip" passes as a filter
    // with no arguments.
    if (!isOneOf(std::string_view(filter).substr(0, equals), names)) return false;
    // Example "scale=1280:-2": the name is "scale" and the arguments "1280:-2" match. A bare
    // "scale=" leaves empty arguments, which the one-or-more pattern refuses.
    if (equals != std::string::npos && !fullMatch(std::string_view(filter).substr(equals + 1), kArguments)) {
      return false;
    }
  }
  return true;
}

// The patterns are function-local statics, built once on first use. Their digit counts are
// bounded, for example up to 12 digits for whole numbers and sizes and 5 per side for "1280x720",
// whose separator must be a lowercase x. "30000/1001" and "29.97" are rates, and "2M" and "1.5k"
// are sizes.
bool valueFits(const OptionRule& rule, std::string_view value) {
  static const std::regex kWholeNumber(R"(\d{1,12})");
  static const std::regex kNumber(R"(\d{1,9}(\.\d{1,6})?)");
  static const std::regex kSize(R"(\d{1,12}(\.\d{1,6})?[kKmMgG]?)");
  static const std::regex kRate(R"(\d{1,6}(\.\d{1,6})?(/\d{1,6})?)");
  static const std::regex kVideoSize(R"(\d{1,5}x\d{1,5})");
  static const std::regex kName(R"([A-Za-z0-9_]{1,32})");
  // A level is either a short number such as "4.1" or "41", or a name of up to 16 word characters.
  static const std::regex kLevel(R"(\d{1,2}(\.\d{1,2})?|[A-Za-z0-9_]{1,16})");
  switch (rule.kind) {
    case ValueKind::Flag: return false;
    case ValueKind::WholeNumber: return fullMatch(value, kWholeNumber);
    case ValueKind::Number: return fullMatch(value, kNumber);
    case ValueKind::Size: return fullMatch(value, kSize);
    case ValueKind::Rate: return fullMatch(value, kRate);
    case ValueKind::VideoSize: return fullMatch(value, kVideoSize);
    case ValueKind::Name: return fullMatch(value, kName);
    case ValueKind::Level: return fullMatch(value, kLevel);
    case ValueKind::OneOf: return isOneOf(value, rule.names);
    case ValueKind::FlagsOf: return isFlagSet(value, rule.names);
    case ValueKind::FilterChain: return isFilterChain(value, rule.names);
  }
  // Reached only for a kind value outside the enumerators; such a value is refused.
  return false;
}

// The checks run in this order: positional word, unknown option, "none", flag kind, missing value,
// then value shape. Because "none" comes before the flag check, "-an none" passes as a removal,
// while "-an 1" is refused as taking no value.
std::optional<std::string> itemRefusal(const ArgItem& item, CustomArgsPart part) {
  if (item.Key.empty()) return fmt::format("'{}' is not an option", item.Value);
  const OptionRule* rule = ruleFor(item.Key, part);
  if (!rule) return fmt::format("option '{}' is not allowed", item.Key);
  // "none" removes the generated option.
  if (!item.IsFlag && base::EqualFold(item.Value, "none")) return std::nullopt;
  if (rule->kind == ValueKind::Flag) {
    if (item.IsFlag) return std::nullopt;
    return fmt::format("option '{}' takes no value", item.Key);
  }
  if (item.IsFlag || item.Value.empty()) return fmt::format("option '{}' needs a value", item.Key);
  if (!valueFits(*rule, item.Value)) {
    return fmt::format("option '{}' does not take the value '{}'", item.Key, item.Value);
  }
  return std::nullopt;
}

// Words first, then option/value pairing, so quoting decides which words form one value before the
// rules see them.
std::vector<ArgItem> itemsOf(std::string_view text) { return parseArgs(parseCustomArgsString(text)); }

}  // namespace

// Stops at the first refused item, so only one reason is reported. A text that yields no items
// passes.
std::optional<std::string> CustomArgsRefusal(std::string_view text, CustomArgsPart part) {
  for (const ArgItem& item : itemsOf(text)) {
    if (auto refusal = itemRefusal(item, part)) return refusal;
  }
  return std::nullopt;
}

std::vector<ArgItem> AllowedCustomOptions(std::string_view text, CustomArgsPart part, const std::string& cameraID) {
  std::vector<ArgItem> allowed;
  // Iterates by non-const reference over the temporary vector, which lives through the loop, so
  // passing items can be moved out instead of copied.
  for (ArgItem& item : itemsOf(text)) {
    if (auto refusal = itemRefusal(item, part)) {
      app::Log()
          .Warn()
          .Str("cameraID", cameraID)
          .Str("part", part == CustomArgsPart::Input ? "input" : "output")
          .Str("reason", *refusal)
          .Msg("[recording] Custom FFmpeg argument left out");
      // A refused item is skipped rather than ending the loop, so later valid options are still
      // passed.
      continue;
    }
    allowed.push_back(std::move(item));
  }
  return allowed;
}

}  // namespace capture
