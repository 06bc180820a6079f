#pragma once

#include "sdk/core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The resource layer: repositories registered by their owners, and lookups of
/// resources by request path.
///
/// A request "Name/path" is served by the first registered repository called
/// "Name" that contains "path"; otherwise by the first repository that contains
/// the whole request (so a repository may hold full paths such as
/// "Models/ConesCalibration.yaml"). Repositories are asked in the order in
/// which they were added. All functions may be called from any thread; a
/// removal waits until lookups in progress have finished.
namespace Talvoren::Resource {

class Repository;

/// Registers a repository; the caller keeps ownership and must keep it alive
/// until it is removed (a repository removes itself when destroyed). Adding the
/// same repository twice has no effect. Throws std::invalid_argument for null.
void addRepository(Repository* repository);

/// Withdraws a repository; returns whether it was registered.
bool removeRepository(Repository* repository);

/// The content of a requested resource, or nothing when no repository serves it.
std::optional<ByteBuffer> get(std::string_view request);

/// True when some registered repository serves the request.
bool exists(std::string_view request);

/// Names of the registered repositories, in order of registration.
std::vector<std::string> repositoryNames();

}    // namespace Talvoren::Resource
