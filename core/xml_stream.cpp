/*
 * Runs expat over an XML part and hands its events to an XmlHandler. Both parse functions build
 * one XmlStream for the part; its feed drives expat, whose C callbacks go through guarded to the
 * handler. An exception thrown there is parked in failure_ and leaves from feed. The final call
 * must be flagged as last, since only then does expat check that the document is complete.
 */
#include "core/xml_stream.h"

#include <expat.h>

#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include "core/xlsx_package.h"

namespace kavrel::xlsx {

namespace {

constexpr char NAMESPACE_SEPARATOR = ' ';

XmlName split_name(const char* name) {
    const std::string_view text(name);
    // Searched from the end, because a local name cannot hold a space while a namespace might:
    // "urn:a b row" gives "urn:a b" and "row". Both views point into expat's buffer, so a handler
    // must copy whatever it keeps after the event.
    const auto separator = text.rfind(NAMESPACE_SEPARATOR);
    if (separator == std::string_view::npos) {
        return {{}, text};
    }
    return {text.substr(0, separator), text.substr(separator + 1)};
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

class XmlStream {
  public:
    XmlStream(std::string part, XmlHandler& handler)
        : part_(std::move(part)),
          handler_(handler),
          parser_(XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR)) {
        if (!parser_) {
            throw std::bad_alloc();
        }
        // Expat keeps this raw pointer for its callbacks, so the stream must stay at one address
        // while it parses.
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &XmlStream::on_start, &XmlStream::on_end);
        XML_SetCharacterDataHandler(parser_.get(), &XmlStream::on_text);
        // Package parts never carry a document type; refusing one keeps entity expansion and
        // external references out altogether.
        XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlStream::on_doctype);
    }

    // Parses the next chunk of the part, at most READ_CHUNK bytes.
    void feed(std::string_view chunk, bool last) {
        const auto status =
            XML_Parse(parser_.get(), chunk.data(), static_cast<int>(chunk.size()), last);
        // Checked before the status: stopping the parser also makes XML_Parse return an error, and
        // the handler's own exception would otherwise be reported as damaged XML.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (status != XML_STATUS_OK) {
            damaged(part_ + " line " + std::to_string(XML_GetCurrentLineNumber(parser_.get())) +
                    ": " + XML_ErrorString(XML_GetErrorCode(parser_.get())));
        }
    }

  private:
    template <class F>
    static void guarded(void* self_pointer, F&& call) {
        auto* self = static_cast<XmlStream*>(self_pointer);
        if (self->failure_) {
            return;  // expat may deliver a few more events after being stopped
        }
        try {
            call(self->handler_);
        } catch (...) {
            self->failure_ = std::current_exception();
            XML_StopParser(self->parser_.get(), XML_FALSE);
        }
    }

    static void XMLCALL on_start(void* self, const char* name, const char** attributes) {
        guarded(self, [&](XmlHandler& h) { h.start(split_name(name), attributes); });
    }
    static void XMLCALL on_end(void* self, const char* name) {
        guarded(self, [&](XmlHandler& h) { h.end(split_name(name)); });
    }
    static void XMLCALL on_text(void* self, const char* text, int length) {
        guarded(self, [&](XmlHandler& h) {
            h.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }
    static void XMLCALL on_doctype(void* self, const char*, const char*, const char*, int) {
        auto* stream = static_cast<XmlStream*>(self);
        guarded(self, [&](XmlHandler&) { damaged(stream->part_ + " has a document type"); });
    }

    std::string part_;
    XmlHandler& handler_;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
    std::exception_ptr failure_;
};

}  // namespace

const char* namespaced_attribute(const char** attributes, std::string_view space,
                                 std::string_view local) {
    for (; *attributes; attributes += 2) {
        const std::string_view name(*attributes);
        const auto separator = name.rfind(NAMESPACE_SEPARATOR);
        // An unprefixed attribute has no separator and is skipped. The namespace is matched by its
        // ending, so "/relationships" accepts any address that closes with it.
        if (separator != std::string_view::npos && name.substr(separator + 1) == local &&
            name.substr(0, separator).ends_with(space)) {
            return attributes[1];
        }
    }
    return nullptr;
}

void parse_part(const Package& package, const std::string& part, XmlHandler& handler) {
    XmlStream stream(part, handler);
    package.read(part, stream);
}

void parse_bytes(const std::string& part, std::string_view bytes, XmlHandler& handler) {
    XmlStream stream(part, handler);
    // The loop ends on an empty chunk flagged as last: one and a half READ_CHUNK of input is fed
    // as a full chunk, a half and an empty one. Empty input goes straight to that last call, where
    // expat reports the missing root element.
    for (;;) {
        const std::string_view chunk = bytes.substr(0, READ_CHUNK);
        bytes.remove_prefix(chunk.size());
        stream.feed(chunk, chunk.empty());
        if (chunk.empty()) {
            return;
        }
    }
}

}  // namespace kavrel::xlsx
