// etcd_client.h: requests to an etcd cluster through its v3 JSON gateway.
//
// Every request is an HTTP POST of a JSON body to one member's client port;
// keys and values travel in base64. A request that a member refuses, drops or
// does not answer within a short timeout goes to the next member, so that a
// dead or partitioned leader costs about one timeout rather than etcd's own
// request timeout. The caller makes every retried request safe to apply
// twice: writes are guarded transactions whose failure branch tells whether
// an earlier attempt applied.

#ifndef VARNEL_ADAPTERS_ETCD_CLIENT_H
#define VARNEL_ADAPTERS_ETCD_CLIENT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel_bench::etcd {

using Json = nlohmann::json;

constexpr const char* kEndpointsVariable = "VARNEL_ETCD_ENDPOINTS";

std::string Base64Encode(const std::string& bytes);
// False for text that is no base64.
bool Base64Decode(const std::string& text, std::string* bytes);

// An int64 of a reply, which the gateway writes as a string (or omits when
// it is 0).
int64_t IntegerOf(const Json& object, const char* name);

// What went wrong with a request that the members answered with an error.
enum class Refusal { kNone, kCompacted, kTooManyOps, kOther };

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the endpoints from VARNEL_ETCD_ENDPOINTS (http://127.0.0.1:2379
  // when unset). VRN_BAD_ARGUMENT for a list that names no http:// endpoint.
  int Configure();

  // Posts `request` to `path` (such as "/v3/kv/range") and parses the reply
  // into `reply`. VRN_OK; VRN_IO_ERROR when no member answered (reported
  // once on standard error) or one answered with an error, whose kind
  // `*refusal` then says (when given).
  int Post(const std::string& path, const Json& request, Json* reply,
           Refusal* refusal = nullptr);

  // One attempt of `request` on member `member` alone, for the calls that
  // concern one member (its status, its defragmentation).
  size_t members() const { return endpoints_.size(); }
  int PostTo(size_t member, const std::string& path, const Json& request,
             Json* reply);

 private:
  // One attempt on one member: 0 for a reply (any HTTP status), else the
  // transport failure.
  int Attempt(const std::string& endpoint, const std::string& path,
              const std::string& body, long* httpStatus, std::string* text);
  void ResetAfterFork();

  std::vector<std::string> endpoints_;
  size_t current_ = 0;
  void* curl_ = nullptr;
  long pid_ = 0;
};

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_CLIENT_H
