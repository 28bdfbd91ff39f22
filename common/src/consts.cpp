/*
 * Keeps one process-wide service id, built from the default on first use; the setter replaces its
 * text, which invalidates views handed out earlier.
 */
#include "common/src/consts.h"

#include <utility>

namespace common::consts::service_offerings {

namespace {
std::string& keldra_service_id() {
  static std::string id(DEFAULT_DOLVANE_KELDRA_SERVICE_ID);
  return id;
}
}  // namespace

std::string_view DOLVANE_KELDRA_SERVICE_ID() {
  return keldra_service_id();
}

void set_dolvane_keldra_service_id(std::string id) {
  keldra_service_id() = std::move(id);
}

}  // namespace common::consts::service_offerings
