/*
 * Reduces a stored file record to id, size and filename, also for config's file_infos.
 */
#include "protocol/src/agent_serde/agent_serde.h"

namespace velmora::agent_serde {

agent::FileInfo file_info(store::FileInfo source) {
  agent::FileInfo out;
  out.id = std::move(source.id);
  out.size = source.size;
  out.filename = std::move(source.filename);
  return out;
}

}  // namespace velmora::agent_serde
