#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/Engine.h"

#include <memory>
#include <optional>
#include <string>

namespace Talvoren::ML {

class OnnxWriter;

/// What the ONNX module (libTalvorenOnnx.so) offers the library: the only
/// place where libonnx, protobuf and OpenCV's DNN module are reached. Not for
/// use outside sdk/ml.
class OnnxBackend
{
public:
	virtual ~OnnxBackend() = default;
	/// A model from the bytes of an .onnx file, or null with the reason. The
	/// bytes reach OpenCV only once they parse as an ONNX model and pass
	/// libonnx's checker.
	virtual std::unique_ptr<Engine::Model> load(ByteBufferView bytes, std::string& error) const = 0;
	/// Threads of OpenCV's parallel loops.
	virtual void setThreadCount(int threads) const = 0;
	/// The bytes of the model the writer describes, or nothing with the reason.
	virtual std::optional<ByteBuffer> save(const OnnxWriter& writer, std::string& error) const = 0;
};

/// The module's backend, loaded at the first call and kept; null with the
/// reason when the module cannot be loaded.
const OnnxBackend* onnxBackend(std::string& error);

/// The module's entry point: extern "C" const OnnxBackend* talvorenOnnxBackend().
inline constexpr const char* onnxBackendSymbol = "talvorenOnnxBackend";

}    // namespace Talvoren::ML
