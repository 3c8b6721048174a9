// adapters: the main window's adapter list. The search is in
// search_command.cpp, the address changes in address_change_commands.cpp and
// assign_command.cpp.
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "appsettings/credential_settings.h"
#include "cli/arguments.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/printing_messenger.h"
#include "devices/records.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// Prints the adapter table in its own order, the printed index being the position in that table.
// With no adapters the JSON form is still a valid empty array, the text form prints nothing, and
// both end with kExitOk.
int RunAdapters(const AdaptersOptions& options, Environment& env) {
  AdapterTable adapters{};
  env.library.ListAdapters(adapters);
  const int32_t count = AdapterCount(adapters);
  if (options.json) {
    Json array = Json::array();
    for (int32_t i = 0; i < count; ++i) {
      const AdapterInfo& adapter = adapters.adapters[i];
      // dump throws on a string that is not valid UTF-8, so the GBK caption is converted before it
      // goes in. The ordered JSON type keeps the keys in the order given here.
      array.push_back(Json{{"index", i},
                           {"name", GbkToUtf8(ReadText(adapter.caption))},
                           {"text", AdapterText(adapter)},
                           {"macAddress", FormatMac(adapter.macAddress)}});
    }
    env.out << array.dump(2) << '\n';
  } else {
    // The text form leaves out the caption on its own, which the JSON form gives as "name".
    for (int32_t i = 0; i < count; ++i) {
      const AdapterInfo& adapter = adapters.adapters[i];
      env.out << i << '\t' << AdapterText(adapter) << '\t' << FormatMac(adapter.macAddress) << '\n';
    }
  }
  env.out.flush();
  return kExitOk;
}

}  // namespace brenlow::cli
