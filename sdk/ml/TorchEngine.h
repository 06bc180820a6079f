#pragma once

#include "sdk/ml/Engine.h"

namespace Talvoren::ML {

/// The engine "torch": TorchScript modules (the files `torch::jit::save`
/// writes, and `TorchScriptWriter`) run on the CPU through libtorch.
///
/// libtorch and the hundreds of libraries behind it live in a module of their
/// own (libTalvorenTorch.so) that is loaded at the first model this engine
/// loads or writes, so programs that never run a model do not pay for
/// loading it.
class TorchEngine : public Engine
{
public:
	std::string name() const override { return "torch"; }
	std::unique_ptr<Model> load(ByteBufferView bytes, std::string& error) const override;
	void setThreadCount(int threads) const override;
};

}    // namespace Talvoren::ML
