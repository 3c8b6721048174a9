/*
 * Opens the PostgreSQL client library at run time and fills a table of function pointers through
 * which the database code calls it. LoadLibpq does the work: it opens the file, has Find look up
 * each name and hands the table to its caller. Libpq wraps it for the whole process, keeping one
 * table or one failure text in static variables that its callers share.
 */
#include "ledger/libpq_library.h"

#include <dlfcn.h>

#include <mutex>

namespace brenlow {
namespace {

// dlsym hands out a data pointer; a function pointer of the named type is
// what the library exports under that name.
template <typename Function>
bool Find(void* library, const char* name, Function& function, std::string& error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("the PostgreSQL client library has no ") + name;
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

std::unique_ptr<const LibpqFunctions> LoadLibpq(const char* file, std::string& error) {
  // RTLD_NOW resolves the library's symbols here, so a missing dependency fails with a reason now
  // and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookups of
  // libraries loaded afterwards.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = std::string("the PostgreSQL client library ") + file + " cannot be loaded" +
            (reason ? std::string(": ") + reason : std::string());
    return nullptr;
  }
  auto pq = std::make_unique<LibpqFunctions>();
  // The chain stops at the first missing name, so the error tells that one, and the half-filled
  // table is dropped. A field added to LibpqFunctions needs its own line here, or its pointer
  // stays null.
  bool found =
      Find(library, "PQconnectdbParams", pq->connectdbParams, error) &&
      Find(library, "PQstatus", pq->status, error) &&
      Find(library, "PQerrorMessage", pq->errorMessage, error) &&
      Find(library, "PQfinish", pq->finish, error) && Find(library, "PQhost", pq->host, error) &&
      Find(library, "PQport", pq->port, error) && Find(library, "PQsocket", pq->socket, error) &&
      Find(library, "PQsetnonblocking", pq->setnonblocking, error) &&
      Find(library, "PQsetNoticeProcessor", pq->setNoticeProcessor, error) &&
      Find(library, "PQsendQueryParams", pq->sendQueryParams, error) &&
      Find(library, "PQgetResult", pq->getResult, error) &&
      Find(library, "PQresultStatus", pq->resultStatus, error) &&
      Find(library, "PQresultErrorMessage", pq->resultErrorMessage, error) &&
      Find(library, "PQresultErrorField", pq->resultErrorField, error) &&
      Find(library, "PQclear", pq->clear, error) && Find(library, "PQflush", pq->flush, error) &&
      Find(library, "PQconsumeInput", pq->consumeInput, error) &&
      Find(library, "PQisBusy", pq->isBusy, error) &&
      Find(library, "PQntuples", pq->ntuples, error) &&
      Find(library, "PQnfields", pq->nfields, error) &&
      Find(library, "PQgetisnull", pq->getisnull, error) &&
      Find(library, "PQgetvalue", pq->getvalue, error) &&
      Find(library, "PQgetlength", pq->getlength, error) &&
      Find(library, "PQconninfoParse", pq->conninfoParse, error) &&
      Find(library, "PQconninfoFree", pq->conninfoFree, error) &&
      Find(library, "PQfreemem", pq->freemem, error);
  if (!found) {
    dlclose(library);
    return nullptr;
  }
  // The handle is let go without dlclose, because the pointers are valid only while the library
  // stays loaded.
  return pq;
}

const LibpqFunctions* Libpq(std::string& error) {
  static std::once_flag once;
  static std::unique_ptr<const LibpqFunctions> functions;
  static std::string failure;
  // Threads that arrive during the first load wait for it; afterwards the static variables are
  // only read.
  std::call_once(once, [] { functions = LoadLibpq(kLibpqFile, failure); });
  if (functions == nullptr) error = failure;
  return functions.get();
}

}  // namespace brenlow
