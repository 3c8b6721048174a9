// The version of this build, the same string in every front end, in the
// production records and in the packages: the project's version, and when
// built from a git checkout "+git" with the commit's UTC date and short
// hash (".dirty" when the tree had uncommitted changes), e.g.
// "1.0.0+git202612151804.c74fb94".
#pragma once

#include <string_view>

namespace brenlow {

std::string_view BrenlowVersion();

}  // namespace brenlow
