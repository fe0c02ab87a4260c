#include "mime_walk.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "ascii.h"
#include "flowed.h"
#include "gobject_ptr.h"
#include "html_parser.h"
#include "html_text.h"

namespace mailside {

namespace {

// Deeper than this, parts are left out with a line: no mail program nests
// so deep, and the walk stays short whatever the parser built.
constexpr int kDeepest = 64;

struct Walk {
  TextOut& out;
  bool too_deep = false;  // the line about it stands
  std::string fault;      // a part that could not be read
};

void WalkObject(GMimeObject* object, Walk& walk, int depth);

std::string_view View(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

bool TypeIs(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

bool IsAttachment(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  return d != nullptr && g_mime_content_disposition_is_attachment(d);
}

// A part a reader reads as text here: plain text or HTML not attached as
// a file.
bool IsText(GMimeObject* object) {
  return GMIME_IS_PART(object) && !IsAttachment(object) &&
         (TypeIs(object, "text", "plain") || TypeIs(object, "text", "html"));
}

// Whether the part or one inside it is text/plain to read.
bool HasPlain(GMimeObject* object, int depth) {
  if (depth > kDeepest) return false;
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (HasPlain(g_mime_multipart_get_part(multipart, i), depth + 1)) {
        return true;
      }
    }
    return false;
  }
  return IsText(object) && TypeIs(object, "text", "plain");
}

// Text that says it is UTF-8 or ASCII is not converted: a byte that is
// neither, which the conversion would drop, stays (and is one the
// station's charset marks '?' where it is no UTF-8).
bool IsUtf8OrAscii(std::string_view charset) {
  for (std::string_view name : {"utf-8", "utf8", "us-ascii", "ascii"}) {
    if (EqualsNoCase(charset, name)) return true;
  }
  return false;
}

// The decoded bytes of a part in pieces, in UTF-8 when its charset is
// known (else as they stand), handed to add. A part of any size goes
// through a buffer of 4 KB.
template <class Add>
std::size_t ReadPart(GMimePart* part, bool to_utf8, Add add) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return 0;
  g_mime_stream_reset(raw);
  GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  auto* filter = GMIME_STREAM_FILTER(filtered.get());
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
    GObjectPtr<GMimeFilter> decode(g_mime_filter_basic_new(encoding, FALSE));
    if (decode) g_mime_stream_filter_add(filter, decode.get());
  }
  if (to_utf8) {
    const char* charset =
        g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    if (charset != nullptr && !IsUtf8OrAscii(charset)) {
      GObjectPtr<GMimeFilter> convert(
          g_mime_filter_charset_new(charset, "UTF-8"));
      if (convert) g_mime_stream_filter_add(filter, convert.get());
    }
  }
  std::size_t size = 0;
  char buffer[4096];
  for (;;) {
    ssize_t n = g_mime_stream_read(filtered.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return size;
}

std::string SizeText(std::size_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%zu KB", (bytes + 1023) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

// A part's media type in lower case, as types are written (they are
// matched in any case).
std::string TypeText(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (ct == nullptr) return "application/octet-stream";
  std::string type(View(g_mime_content_type_get_media_type(ct)));
  type += '/';
  type += View(g_mime_content_type_get_media_subtype(ct));
  for (char& c : type) c = LowerAscii(c);
  return type;
}

// How often c stands in bytes, each found with memchr (string_view's
// find): a tenth of the time of a count byte by byte, which took some
// 40 % of the converter's on a message with a 900 KB attachment.
std::size_t CountOf(std::string_view bytes, char c) {
  std::size_t n = 0;
  for (std::size_t at = bytes.find(c); at != std::string_view::npos;
       at = bytes.find(c, at + 1)) {
    ++n;
  }
  return n;
}

// The decoded size of a part left out. Base64, the common encoding of
// attachments, is not decoded for it: three bytes for every four
// characters that are not line ends (or padding), counted a buffer at a
// time, which a reader sees rounded anyway; other encodings are decoded.
std::size_t SizeOf(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr || g_mime_data_wrapper_get_encoding(content) !=
                                GMIME_CONTENT_ENCODING_BASE64) {
    return ReadPart(part, false, [](std::string_view) {});
  }
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return 0;
  g_mime_stream_reset(raw);
  std::size_t chars = 0;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = g_mime_stream_read(raw, buffer, sizeof buffer);
    if (n <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    chars += piece.size() - CountOf(piece, '\n') - CountOf(piece, '\r') -
             CountOf(piece, '=');
  }
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

// The line in place of a part left out.
void Attachment(GMimeObject* object, Walk& walk) {
  std::size_t size = 0;
  std::string name;
  if (GMIME_IS_PART(object)) {
    auto* part = GMIME_PART(object);
    size = SizeOf(part);
    name = View(g_mime_part_get_filename(part));
  }
  std::string line = "[Attachment";
  if (!name.empty()) line += " \"" + name + "\"";
  line += ", " + TypeText(object) + ", " + SizeText(size) + ", left out]";
  walk.out.Line(line);
}

void TextPart(GMimePart* part, Walk& walk) {
  GMimeObject* object = GMIME_OBJECT(part);
  if (!walk.out.AtLineStart()) walk.out.EndLine();
  if (TypeIs(object, "text", "html")) {
    HtmlText html(walk.out);
    if (!html.reading() && walk.fault.empty()) {
      walk.fault = HtmlParserFault().empty() ? "cannot make an HTML parser"
                                             : HtmlParserFault();
    }
    ReadPart(part, true, [&](std::string_view piece) { html.Add(piece); });
    html.Finish();
    return;
  }
  std::string_view format =
      View(g_mime_object_get_content_type_parameter(object, "format"));
  if (EqualsNoCase(format, "flowed")) {
    std::string_view delsp =
        View(g_mime_object_get_content_type_parameter(object, "delsp"));
    Unflow unflow(walk.out, EqualsNoCase(delsp, "yes"));
    ReadPart(part, true, [&](std::string_view piece) { unflow.Add(piece); });
    unflow.Finish();
    return;
  }
  ReadPart(part, true, [&](std::string_view piece) { walk.out.Add(piece); });
  walk.out.EndLine();
}

void Forwarded(GMimeMessagePart* part, Walk& walk, int depth) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (!walk.out.AtLineStart()) walk.out.EndLine();
  walk.out.Line("---------- Forwarded message ----------");
  if (message != nullptr) {
    GMimeObject* object = GMIME_OBJECT(message);
    for (const char* name : {"From", "Date", "Subject"}) {
      std::string value = HeaderLine(object, name);
      if (!value.empty()) walk.out.Line(std::string(name) + ": " + value);
    }
    walk.out.Line("");
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body != nullptr) WalkObject(body, walk, depth + 1);
  }
  walk.out.Line("---------- End of forwarded message ----------");
}

void Multipart(GMimeMultipart* multipart, Walk& walk, int depth) {
  GMimeObject* object = GMIME_OBJECT(multipart);
  int count = g_mime_multipart_get_count(multipart);
  if (TypeIs(object, "multipart", "alternative")) {
    // The plain text where there is one, else the first that is text,
    // else the last, the richest.
    GMimeObject* chosen = nullptr;
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (HasPlain(child, depth + 1)) chosen = child;
    }
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (IsText(child) || GMIME_IS_MULTIPART(child)) chosen = child;
    }
    if (chosen == nullptr && count > 0) {
      chosen = g_mime_multipart_get_part(multipart, count - 1);
    }
    if (chosen != nullptr) WalkObject(chosen, walk, depth + 1);
    return;
  }
  if (TypeIs(object, "multipart", "signed")) {
    // The signed content; the signature is no reading.
    if (count > 0) {
      WalkObject(g_mime_multipart_get_part(multipart, 0), walk, depth + 1);
    }
    return;
  }
  if (TypeIs(object, "multipart", "encrypted")) {
    Attachment(object, walk);
    return;
  }
  for (int i = 0; i < count; ++i) {
    WalkObject(g_mime_multipart_get_part(multipart, i), walk, depth + 1);
  }
}

void WalkObject(GMimeObject* object, Walk& walk, int depth) {
  if (depth > kDeepest) {
    if (!walk.too_deep) walk.out.Line("[parts nested too deep, left out]");
    walk.too_deep = true;
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    Multipart(GMIME_MULTIPART(object), walk, depth);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    Forwarded(GMIME_MESSAGE_PART(object), walk, depth);
  } else if (IsText(object)) {
    TextPart(GMIME_PART(object), walk);
  } else {
    Attachment(object, walk);
  }
}

}  // namespace

std::string WalkBody(GMimeMessage* message, TextOut& out) {
  GMimeObject* body = g_mime_message_get_mime_part(message);
  if (body == nullptr) return {};
  Walk walk{out, false, {}};
  WalkObject(body, walk, 0);
  return walk.fault;
}

std::string HeaderLine(GMimeObject* object, const char* name) {
  std::string line = OneLine(View(g_mime_object_get_header(object, name)));
  std::size_t text = line.find_first_not_of(" \t");
  return text == std::string::npos ? std::string() : line.substr(text);
}

}  // namespace mailside
