// libpq, opened on first use instead of at start. libpq brings Kerberos,
// LDAP and TLS with it, and loading those costs every run of the programs
// about 10 ms, also the runs that never see a PostgreSQL ledger (a search,
// a station on its SQLite file). Only the functions the ledger calls are
// looked up.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace brenlow {

struct LibpqFunctions {
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQfinish) finish;
  decltype(&PQhost) host;
  decltype(&PQport) port;
  decltype(&PQsocket) socket;
  decltype(&PQsetnonblocking) setnonblocking;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&PQsendQueryParams) sendQueryParams;
  decltype(&PQgetResult) getResult;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQresultErrorMessage) resultErrorMessage;
  decltype(&PQresultErrorField) resultErrorField;
  decltype(&PQclear) clear;
  decltype(&PQflush) flush;
  decltype(&PQconsumeInput) consumeInput;
  decltype(&PQisBusy) isBusy;
  decltype(&PQntuples) ntuples;
  decltype(&PQnfields) nfields;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQconninfoParse) conninfoParse;
  decltype(&PQconninfoFree) conninfoFree;
  decltype(&PQfreemem) freemem;
};

// The soname of the libpq the programs are built against.
inline constexpr const char* kLibpqFile = "libpq.so.5";

// Opens `file` and looks up every function of LibpqFunctions. Null, with
// the reason in `error`, when the library cannot be opened or lacks one of
// them; the library then stays closed. A loaded library is never closed.
std::unique_ptr<const LibpqFunctions> LoadLibpq(const char* file, std::string& error);

// The process's libpq (kLibpqFile), loaded by the first call; later calls
// return the same functions, or the same failure with its reason.
const LibpqFunctions* Libpq(std::string& error);

}  // namespace brenlow
