#pragma once

#include "sdk/core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>

namespace Talvoren::Resource {

/// A named collection of entries (GPU program sources, models, ...) served by
/// entry name, registered with the resource layer through `addRepository`.
///
/// Implementations must allow `name`, `contains` and `fetch` from several
/// threads at once; `fetch` must not call back into the resource layer.
class Repository
{
public:
	Repository() = default;
	Repository(const Repository&) = delete;
	Repository& operator=(const Repository&) = delete;
	/// Withdraws the repository from the resource layer if it is still
	/// registered, so later requests never reach a destroyed repository. Owners
	/// whose repositories other threads may be reading should call
	/// `removeRepository` before destroying them.
	virtual ~Repository();

	virtual std::string name() const = 0;
	/// True when an entry of exactly this name exists (byte-wise, case-sensitive).
	virtual bool contains(std::string_view key) const = 0;
	/// A new buffer with the entry's content; nothing when there is no such
	/// entry or it cannot be delivered.
	virtual std::optional<ByteBuffer> fetch(std::string_view key) const = 0;
};

}    // namespace Talvoren::Resource
