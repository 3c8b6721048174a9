/*
 * Carries out each read or write as one QtKeychain job on the stack; Run waits for it in a nested
 * event loop and translates its error into a Result, so callers see a plain synchronous call.
 */
#include "platform/settings/keychain_secret_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace brenlow {
namespace {

// Runs the job to its end and maps its error.
SecretStore::Result Run(QKeychain::Job& job, QString* error) {
  // The job belongs to the caller's stack and is still asked for its error and data after
  // finishing, so it must not delete itself.
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  QEventLoop loop;
  // Connected before start(), so that the finish cannot be missed and leave exec() running.
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  // Other events of this thread are dispatched meanwhile, so timers and slots may run before the
  // call returns.
  loop.exec();
  switch (job.error()) {
    case QKeychain::NoError:
      return SecretStore::Result::kOk;
    case QKeychain::EntryNotFound:
      if (error) *error = QStringLiteral("no entry in the secret store");
      return SecretStore::Result::kNotFound;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      if (error) *error = QStringLiteral("no secret store is available on this system");
      return SecretStore::Result::kUnavailable;
    default:
      if (error) *error = QStringLiteral("the secret store refused: ") + job.errorString();
      return SecretStore::Result::kFailed;
  }
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : service_(std::move(service)) {}

SecretStore::Result KeychainSecretStore::Read(const QString& key, QByteArray& value,
                                              QString* error) {
  QKeychain::ReadPasswordJob job(service_);
  job.setKey(key);
  Result result = Run(job, error);
  if (result == Result::kOk) value = job.binaryData();
  return result;
}

SecretStore::Result KeychainSecretStore::Write(const QString& key, const QByteArray& value,
                                               QString* error) {
  QKeychain::WritePasswordJob job(service_);
  job.setKey(key);
  job.setBinaryData(value);
  return Run(job, error);
}

}  // namespace brenlow
