// Message: the envelope of every exchange with the sidecar.
//
// A message is built as a plain record by one thread and then handed around
// by pointer (MessagePtr). The topic attributes and the other fields are set
// before the message is shared and are read without a lock afterwards. The
// application properties may be read and written by several threads: every
// property operation below takes the message's own reader-writer lock, except
// GetAppProps, which hands out the live map for callers that own the message.
// The property and topic-attribute maps are shared by reference with the
// frame record (see frame.h); an absent map (null) reads as empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kit {

using StringMap = std::map<std::string, std::string, std::less<>>;
using StringMapPtr = std::shared_ptr<StringMap>;

// Topic-attribute keys.
namespace topic {
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kSrcOrg = "srcOrg";
inline constexpr std::string_view kSrcWks = "srcWks";
inline constexpr std::string_view kSrcEnv = "srcEnv";
inline constexpr std::string_view kSrcAz = "srcAz";
inline constexpr std::string_view kSrcSvrId = "srcSvrId";
inline constexpr std::string_view kSrcSu = "srcSu";
inline constexpr std::string_view kSrcDcn = "srcDcn";
inline constexpr std::string_view kSrcNodeId = "srcNodeId";
inline constexpr std::string_view kSrcInsId = "srcInsId";
inline constexpr std::string_view kDstOrg = "dstOrg";
inline constexpr std::string_view kDstWks = "dstWks";
inline constexpr std::string_view kDstEnv = "dstEnv";
inline constexpr std::string_view kDstSu = "dstSu";
inline constexpr std::string_view kDstVersion = "dstVersion";
inline constexpr std::string_view kDstDcn = "dstDcn";
inline constexpr std::string_view kDstNodeId = "dstNodeId";
inline constexpr std::string_view kDstInsId = "dstInsId";
}  // namespace topic

class Message {
 public:
  std::uint64_t ID = 0;
  StringMapPtr TopicAttribute;  // may be null (absent)
  std::string RequestURL;       // never carried in the wire frame
  bool NeedReply = false;
  bool NeedAck = false;
  std::string SessionName;
  std::string Body;  // payload bytes

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // A deep copy: own maps, own lock.
  std::shared_ptr<Message> Clone() const;

  // Application properties.
  void SetAppProperty(std::string_view key, std::string_view value);
  void SetAppProps(StringMapPtr props);
  void DeleteProperty(std::string_view key);
  const StringMapPtr& GetAppProps() const { return app_props_; }
  StringMapPtr CloneAppProps() const;
  std::pair<std::string, bool> GetAppProperty(std::string_view key) const;
  std::string GetAppPropertySilence(std::string_view key) const;
  std::pair<std::string, bool> GetAppPropertyIgnoreCase(std::string_view key) const;
  std::string GetAppPropertyIgnoreCaseSilence(std::string_view key) const;
  std::string GetAppPropertyEitherSilence(std::string_view first, std::string_view second) const;
  // Calls fn once with the properties (null when there are none) under the
  // read lock, for a reader of several properties at once; fn must not
  // change the message.
  template <class Fn>
  void ReadAppProps(Fn&& fn) const {
    ReadAppPropsBy([](const StringMap* props,
                      void* f) { (*static_cast<std::remove_reference_t<Fn>*>(f))(props); },
                   &fn);
  }
  void ReadAppPropsBy(void (*fn)(const StringMap* props, void* arg), void* arg) const;
  void RangeAppProps(const std::function<void(const std::string&, const std::string&)>& visit);
  std::string JudgeUserLang() const;
  std::string AppPropsToString() const;

  // Topic attributes (no lock).
  std::string TopicValue(std::string_view key) const;
  std::string GetMsgTopicType() const { return TopicValue(topic::kType); }
  std::string GetMsgTopicId() const { return TopicValue(topic::kId); }
  std::string GetSourceORG() const { return TopicValue(topic::kSrcOrg); }
  std::string GetSourceWKS() const { return TopicValue(topic::kSrcWks); }
  std::string GetSourceENV() const { return TopicValue(topic::kSrcEnv); }
  std::string GetSourceAZ() const { return TopicValue(topic::kSrcAz); }
  std::string GetSourceServiceID() const { return TopicValue(topic::kSrcSvrId); }
  std::string GetSourceSU() const { return TopicValue(topic::kSrcSu); }
  std::string GetSourceDCN() const { return TopicValue(topic::kSrcDcn); }
  std::string GetSourceNodeID() const { return TopicValue(topic::kSrcNodeId); }
  std::string GetSourceInstanceID() const { return TopicValue(topic::kSrcInsId); }
  // Creates the map when absent.
  void SetTopicValue(std::string_view key, std::string_view value);

  bool IsValidTopicType() const;
  std::string TopicAttributesToString() const;
  // The JSON print form (or the older bracket form in legacy mode).
  std::string String() const;
  // A property (name and value) as a printed copy shows it: each the text
  // itself or a constant, the value also a text written into `scratch`
  // (valid until the next call).
  struct ShownEntry {
    std::string_view key;
    std::string_view value;
  };
  using ShownProperty = ShownEntry (*)(std::string_view key, std::string_view value,
                                       std::string& scratch);
  // Appends the JSON print form (whatever the mode) of a copy of this
  // message with `body` as its body and each topic attribute and app
  // property passed through `shown` (as it is when null), without making
  // the copy. `tail`: the bytes the caller appends after the form; before
  // the body is written `out` is given room for the rest of the form and
  // the tail, so a long body's text is written in place and `out` grows at
  // most once for it.
  void AppendJson(std::string& out, std::string_view body, ShownProperty shown = nullptr,
                  std::size_t tail = 0) const;
  // The same text escaped as the inside of a JSON string (without the HTML
  // escapes), as a JSON log line holds it in its message: what
  // AppendJsonEscaped(out, text, false) of AppendJson's text appends.
  void AppendJsonAsText(std::string& out, std::string_view body, ShownProperty shown = nullptr,
                        std::size_t tail = 0) const;
  // The same two forms with this message's topic attributes and app
  // properties as they are, and a body whose text `body(out, after, arg)`
  // appends as the form holds it: escaped as the inside of a JSON string
  // (HTML-safe) in AppendJsonBy, that escaped once more (without the HTML
  // escapes) in AppendJsonAsTextBy. The writer gives `out` room for its
  // text and `after` more bytes (the form's end and `tail`) at once.
  using BodyWriter = void (*)(std::string& out, std::size_t after, const void* arg);
  void AppendJsonBy(std::string& out, BodyWriter body, const void* arg,
                    std::size_t tail = 0) const;
  void AppendJsonAsTextBy(std::string& out, BodyWriter body, const void* arg,
                          std::size_t tail = 0) const;
  // The legacy print form up to its body: String() in legacy mode is this,
  // the body as it is, then "]}".
  std::string LegacyHead() const;

 private:
  template <bool kAsText, class BodyPart>
  void AppendJsonForm(std::string& out, const BodyPart& body, ShownProperty shown,
                      std::size_t tail) const;

  StringMapPtr app_props_;
  mutable std::shared_mutex mu_;
};

using MessagePtr = std::shared_ptr<Message>;

inline MessagePtr NewMessage() { return std::make_shared<Message>(); }

// The nine accepted topic types.
bool IsValidTopicType(std::string_view type);

// "[k:v k2:v2]" of a map; "[]" for an absent or empty one.
std::string MapToString(const StringMap* m);

// Replaces CR LF pairs and the characters CR, LF, VT, FF, NEL, U+2028,
// U+2029, NUL and GS by one blank each.
std::string RemoveLBR(std::string_view s);

}  // namespace kit
