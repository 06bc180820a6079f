#pragma once

#include "sdk/ml/Engine.h"

namespace Talvoren::ML {

/// The engine "onnx": ONNX models (opset 7 to 17, what `OnnxWriter` writes
/// among them) run on the CPU through OpenCV's DNN module.
///
/// A model file's bytes must first parse as an ONNX model and pass libonnx's
/// checker; only then does OpenCV read them, so a damaged or foreign file is
/// refused with a reason and never reaches OpenCV's own parser. A graph with
/// an operator OpenCV does not implement is refused when it is loaded.
///
/// Like the engine "torch", the runtime lives in a module of its own
/// (libTalvorenOnnx.so), loaded at the first model this engine loads or
/// writes.
class OnnxEngine : public Engine
{
public:
	std::string name() const override { return "onnx"; }
	std::unique_ptr<Model> load(ByteBufferView bytes, std::string& error) const override;
	void setThreadCount(int threads) const override;
};

}    // namespace Talvoren::ML
