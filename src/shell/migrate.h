#pragma once

namespace qv::shell {

// Carries data of the older layout in the temporary folder into the data directory.
void migrate_legacy_data();

}  // namespace qv::shell
