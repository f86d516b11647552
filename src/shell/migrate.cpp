#include "shell/migrate.h"

namespace qv::shell {

void migrate_legacy_data() {}

}  // namespace qv::shell
