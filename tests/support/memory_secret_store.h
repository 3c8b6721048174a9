// A SecretStore in memory, for tests: they never reach the machine's own
// secret store. Starts empty, so the password reads as the default.
#pragma once

#include <map>

#include "platform/settings/secret_store.h"

namespace brenlow::testing {

class MemorySecretStore : public SecretStore {
 public:
  Result Read(const QString& key, QByteArray& value, QString*) override {
    auto found = values_.find(key);
    if (found == values_.end()) return Result::kNotFound;
    value = found->second;
    return Result::kOk;
  }
  Result Write(const QString& key, const QByteArray& value, QString*) override {
    values_[key] = value;
    return Result::kOk;
  }
  const std::map<QString, QByteArray>& Values() const { return values_; }

 private:
  std::map<QString, QByteArray> values_;
};

}  // namespace brenlow::testing
