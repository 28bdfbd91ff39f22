/*
 * Keeps services by name and picks one for a request path; a later add under the same name
 * replaces the earlier service in place.
 */
#include "platform/grpc/service.h"

namespace velmora::grpc {

void Router::add(std::shared_ptr<Service> service) {
  std::string name(service->name());
  for (auto& [existing, held] : services_) {
    if (existing == name) {
      held = std::move(service);
      return;
    }
  }
  services_.emplace_back(std::move(name), std::move(service));
}

const std::shared_ptr<Service>* Router::find(std::string_view path) const {
  if (path.empty() || path.front() != '/') return nullptr;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return nullptr;
  auto name = path.substr(0, slash);
  for (const auto& [existing, service] : services_) {
    // "/a.B/Get" looks up "a.B". The pointer aims into services_, so an add() that grows the
    // vector invalidates it.
    if (existing == name) return &service;
  }
  return nullptr;
}

}  // namespace velmora::grpc
