// meshframe: writes and reads the sidecar's wire frame from the command line.
//
//   meshframe encode [--base64] [--message]   JSON record on stdin -> frame
//   meshframe decode [--base64]               frame on stdin -> JSON record
//   meshframe error --code C --message M [--flag 1|2] [--base64]
//
// The JSON record is {"ID", "TopicAttribute", "NeedReply", "NeedAck",
// "SessionName", "AppProps", "Body"}; absent keys are empty. "Body" is the
// body's base64 text as the frame carries it. encode writes the record as
// given; with --message it goes through a Message first (body decoded, then
// encoded again, session defaulted, flags cleared) as a sent message would.
// The text form is written with a trailing line feed; decode --base64 drops
// trailing white space before decoding.
//
// --help or -h (also as the command "help") prints the usage on standard
// output.
//
// Exit status: 0 done, 1 bad input or undecodable frame, 2 bad usage.
#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/base64.h"
#include "kit/common/error.h"
#include "kit/common/frame.h"
#include "kit/common/message.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kBadInput = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: meshframe encode [--base64] [--message]\n"
    "       meshframe decode [--base64]\n"
    "       meshframe error --code C --message M [--flag 1|2] [--base64]\n";

struct Failure {
  int status;
  std::string text;
};

std::string ReadAll() {
  std::string in;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
  return in;
}

void WriteAll(std::string_view out) { std::fwrite(out.data(), 1, out.size(), stdout); }

kit::StringMapPtr MapOf(const Json& j, const char* key) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw Failure{kBadInput, std::string(key) + " must be an object"};
  auto m = std::make_shared<kit::StringMap>();
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) throw Failure{kBadInput, std::string(key) + "." + k + " must be a string"};
    (*m)[k] = v.get<std::string>();
  }
  return m;
}

kit::ProtoMessage RecordOf(const std::string& input) {
  Json j = Json::parse(input, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Failure{kBadInput, "input is not a JSON object"};
  kit::ProtoMessage pm;
  for (const auto& [key, v] : j.items()) {
    auto want = [&](bool ok, const char* kind) {
      if (!ok) throw Failure{kBadInput, key + " must be " + kind};
    };
    if (key == "ID") {
      want(v.is_number_unsigned(), "an unsigned integer");
      pm.ID = v.get<std::uint64_t>();
    } else if (key == "TopicAttribute") {
      pm.TopicAttribute = MapOf(v, "TopicAttribute");
    } else if (key == "AppProps") {
      pm.AppProps = MapOf(v, "AppProps");
    } else if (key == "NeedReply" || key == "NeedAck") {
      want(v.is_boolean(), "true or false");
      (key == "NeedReply" ? pm.NeedReply : pm.NeedAck) = v.get<bool>();
    } else if (key == "SessionName" || key == "Body") {
      want(v.is_string(), "a string");
      (key == "Body" ? pm.Body : pm.SessionName) = v.get<std::string>();
    } else {
      throw Failure{kBadInput, "unknown key " + key};
    }
  }
  return pm;
}

Json MapJson(const kit::StringMapPtr& m) {
  Json j = Json::object();
  if (m) {
    for (const auto& [k, v] : *m) j[k] = v;
  }
  return j;
}

void PrintJson(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

int Encode(bool base64, bool as_message) {
  kit::ProtoMessage pm = RecordOf(ReadAll());
  if (as_message) {
    kit::Message msg;
    msg.ID = pm.ID;
    msg.TopicAttribute = pm.TopicAttribute;
    msg.NeedReply = pm.NeedReply;
    msg.NeedAck = pm.NeedAck;
    msg.SessionName = pm.SessionName;
    msg.SetAppProps(pm.AppProps);
    auto body = kit::Base64Decode(pm.Body);
    if (!body) throw Failure{kBadInput, "Body: " + body.error().Text()};
    msg.Body = std::move(*body);
    pm = kit::MsgToProtocolMsg(msg);
  }
  if (base64) {
    WriteAll(kit::ProtoMsg2String(pm, nullptr) + "\n");
  } else {
    WriteAll(kit::ProtoMsg2BytesCompatible(pm, nullptr, true));
  }
  return 0;
}

int Decode(bool base64) {
  std::string bytes = ReadAll();
  if (base64) {
    while (!bytes.empty() &&
           std::string_view(" \t\r\n").find(bytes.back()) != std::string_view::npos) {
      bytes.pop_back();
    }
    auto raw = kit::Base64Decode(bytes);
    if (!raw) throw Failure{kBadInput, raw.error().Text()};
    bytes = std::move(*raw);
  }
  auto pm = kit::Bytes2protoMsg(bytes);
  if (pm) {
    PrintJson(Json{{"ID", pm->ID},
                   {"TopicAttribute", MapJson(pm->TopicAttribute)},
                   {"NeedReply", pm->NeedReply},
                   {"NeedAck", pm->NeedAck},
                   {"SessionName", pm->SessionName},
                   {"AppProps", MapJson(pm->AppProps)},
                   {"Body", pm->Body}});
    return 0;
  }
  // An error frame that reads well carries its error; anything else failed.
  if (auto carried = kit::ReadErrorFrame(bytes); carried && carried->has_value()) {
    const kit::Error& err = **carried;
    PrintJson(Json{{"error", Json{{"code", err.code()}, {"message", err.Text()}}}});
    return 0;
  }
  throw Failure{kBadInput, pm.error().Text()};
}

int WriteError(const std::vector<std::string_view>& args) {
  std::string code, message;
  bool has_code = false, has_message = false, base64 = false;
  int flag = 2;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Failure{kUsage, std::string(args[i]) + " needs a value"};
      return std::string(args[++i]);
    };
    if (args[i] == "--code") {
      code = value();
      has_code = true;
    } else if (args[i] == "--message") {
      message = value();
      has_message = true;
    } else if (args[i] == "--flag") {
      std::string f = value();
      if (f != "1" && f != "2") throw Failure{kUsage, "--flag takes 1 or 2"};
      flag = f[0] - '0';
    } else if (args[i] == "--base64") {
      base64 = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      WriteAll(kUsageText);
      return 0;
    } else {
      throw Failure{kUsage, "unknown option " + std::string(args[i])};
    }
  }
  if (!has_code || !has_message) throw Failure{kUsage, "error needs --code and --message"};
  kit::Error err = kit::New(code, kit::Error(message));
  if (base64) {
    WriteAll(kit::Error2StringCompatible(err, flag == 2) + "\n");
  } else {
    WriteAll(kit::Error2BytesCompatible(err, flag == 2));
  }
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) throw Failure{kUsage, "a command is needed: encode, decode or error"};
  std::string_view command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    WriteAll(kUsageText);
    return 0;
  }
  if (command == "error") return WriteError(args);
  bool base64 = false, as_message = false;
  for (auto a : args) {
    if (a == "--base64") {
      base64 = true;
    } else if (a == "--message" && command == "encode") {
      as_message = true;
    } else if (a == "--help" || a == "-h") {
      WriteAll(kUsageText);
      return 0;
    } else {
      throw Failure{kUsage, "unknown option " + std::string(a)};
    }
  }
  if (command == "encode") return Encode(base64, as_message);
  if (command == "decode") return Decode(base64);
  throw Failure{kUsage, "unknown command " + std::string(command)};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int status = Run(argc, argv);
    std::fflush(stdout);
    return status;
  } catch (const Failure& f) {
    std::cerr << (f.status == kUsage ? "meshframe: " : "") << f.text << '\n';
    if (f.status == kUsage) std::cerr << kUsageText;
    return f.status;
  } catch (const std::exception& e) {
    std::cerr << "meshframe: " << e.what() << '\n';
    return kBadInput;
  }
}
