#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Properties.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/ml/ComputingDevice.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::ML {

class DataItem;
struct BoundingBoxSet;
struct KeypointSet;
struct VectorSet;
class Tensor;

/// Which elements of a data item an operation processes.
enum class ProcessingPolicy : int
{
	EverythingButLabels = 0,    ///< the elements that are not targets
	Everything = 1,
	OnlyLabels = 2              ///< the target elements only
};

/// A step of a learning pipeline: it processes the elements of a data item
/// (images, boxes, key points, vectors, tensors) or a single image set, with
/// settings kept as registered parameters.
///
/// Derived operations override the hooks of the element kinds they handle
/// (`processImages`, ...); a hook not overridden hands its input back
/// unchanged. Operations are copyable: a copy has its own parameters (they
/// register with the copy) and a random generator in the same state.
///
/// Errors: `throwOperationError` raises `OperationException`;
/// `warnOperationUnexpectedBehaviour` logs a warning, and raises the error
/// instead when the error-on-unexpected-behaviour flag is set.
class Operation : public Configurable
{
public:
	Operation(std::string name, ProcessingPolicy policy = ProcessingPolicy::EverythingButLabels);
	Operation(const Operation& other);
	Operation& operator=(const Operation& other);
	~Operation() override;

	/// Processes an image set through `processImages`.
	virtual std::shared_ptr<SharedImageSet> process(std::unique_ptr<SharedImageSet> input);
	virtual std::shared_ptr<SharedImageSet> process(std::shared_ptr<SharedImageSet> input);
	virtual std::shared_ptr<BoundingBoxSet> process(std::shared_ptr<BoundingBoxSet> input);
	virtual std::shared_ptr<KeypointSet> process(std::shared_ptr<KeypointSet> input);
	/// Processes the item's elements in order: those among the active fields
	/// (all when none are set) that the processing policy admits, each
	/// through the hook of its kind, whose result replaces the element's
	/// content. Raises the operation error when `checkRequiredItemsTypes`
	/// refuses the item.
	virtual void process(DataItem& item);
	/// Whether the item holds what the operation needs (any item, unless a
	/// derived operation says otherwise).
	virtual bool checkRequiredItemsTypes(const DataItem& item) const;
	/// Reads every registered parameter from the block. A parameter's own
	/// exceptions pass through; false means a value was refused (and logged).
	virtual bool configure(const Properties& properties);
	/// Every registered parameter written into a new block.
	virtual Properties configuration() const;
	virtual void setProcessingPolicy(ProcessingPolicy policy);
	/// Reseeds the operation's random generator.
	virtual void seedRandomEngine(unsigned seed);
	virtual void setComputingDevice(ComputingDevice device);
	virtual void setErrorOnUnexpectedBehaviour(bool error);
	/// Whether the results never share pixels with the input that the
	/// operation changed (false unless a derived operation says so).
	virtual bool doesNotModifyInput() const;
	/// Whether the operation can be undone on its results (never, here).
	virtual bool supportsInversion() const;
	/// Names the record being processed, for messages.
	virtual void setRecordIdentifier(std::string identifier);
	virtual std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input);
	virtual std::shared_ptr<BoundingBoxSet> processBoxes(std::shared_ptr<BoundingBoxSet> input);
	virtual std::shared_ptr<KeypointSet> processPoints(std::shared_ptr<KeypointSet> input);
	virtual std::shared_ptr<VectorSet> processVectors(std::shared_ptr<VectorSet> input);
	virtual std::shared_ptr<Tensor> processTensors(std::shared_ptr<Tensor> input);
	/// Whether the operation computes on the GPU: for the device GPU, or
	/// GPUIfAvailable when a derived operation has a GPU path (none here).
	virtual bool useGPU() const;
	/// Whether the channels of one image may be processed as one batch on the GPU.
	virtual bool allowChannelBatchOnGPU() const;

	/// The platform's settings interface reads and writes the same parameters.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// The operation's name; its messages are logged under "ML." + this.
	const std::string& logDomain() const { return m_name; }
	ProcessingPolicy processingPolicy() const { return m_policy; }
	/// The element names processed by `process(DataItem&)`; none means all.
	void setActiveFields(std::optional<std::set<std::string>> fields) { m_activeFields = std::move(fields); }
	const std::optional<std::set<std::string>>& activeFields() const { return m_activeFields; }
	bool errorOnUnexpectedBehaviour() const { return m_errorOnUnexpectedBehaviour; }
	ComputingDevice computingDevice() const { return m_device; }
	const std::string& recordIdentifier() const { return m_recordIdentifier; }
	Random::Generator& randomGenerator() { return m_random; }

protected:
	static bool inputIsEmptyOrNull(const SharedImageSet* input);
	/// Raises `OperationException` with the message (and the record, when named).
	[[noreturn]] void throwOperationError(const std::string& message) const;
	/// A warning (level 3, category "ML." + log domain), or the operation
	/// error when the error-on-unexpected-behaviour flag is set.
	void warnOperationUnexpectedBehaviour(const std::string& message) const;
	/// "ML." + log domain.
	std::string logCategory() const { return "ML." + m_name; }

	Random::Generator m_random;

private:
	std::string withRecord(const std::string& message) const;

	std::string m_name;
	ProcessingPolicy m_policy;
	std::optional<std::set<std::string>> m_activeFields;
	bool m_errorOnUnexpectedBehaviour = false;
	ComputingDevice m_device = ComputingDevice::CPU;
	std::string m_recordIdentifier;
};

}    // namespace Talvoren::ML
