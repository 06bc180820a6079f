#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/Engine.h"

#include <memory>
#include <optional>
#include <string>

namespace Talvoren::ML {

class TorchScriptWriter;

/// What the torch module (libTalvorenTorch.so) offers the library: the only
/// place where libtorch is reached. Not for use outside sdk/ml.
class TorchBackend
{
public:
	virtual ~TorchBackend() = default;
	/// A TorchScript module from its bytes, or null with the reason.
	virtual std::unique_ptr<Engine::Model> load(ByteBufferView bytes, std::string& error) const = 0;
	/// Threads of libtorch's own parallel loops.
	virtual void setThreadCount(int threads) const = 0;
	/// The bytes of the module the writer describes, or nothing with the reason.
	virtual std::optional<ByteBuffer> save(const TorchScriptWriter& writer, std::string& error) const = 0;
};

/// The module's backend, loaded at the first call and kept; null with the
/// reason when the module cannot be loaded.
const TorchBackend* torchBackend(std::string& error);

/// The module's entry point: extern "C" const TorchBackend* talvorenTorchBackend().
inline constexpr const char* torchBackendSymbol = "talvorenTorchBackend";

}    // namespace Talvoren::ML
