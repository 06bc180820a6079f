/*
 * Supplies the shared behaviour of pipeline steps: the `process` overloads route data to one hook
 * per element kind, and the default hooks return their input unchanged. For a data item, the
 * active fields and the policy decide which elements reach a hook. Settings pass through two pairs
 * of overloads, where the pointer forms call the virtual reference forms, so a derived class
 * overrides only the latter. Errors and warnings go through two helpers that add the current
 * record.
 */
#include "sdk/ml/Operation.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"

namespace Talvoren::ML {

Operation::Operation(std::string name, ProcessingPolicy policy)
	: m_name(std::move(name))
	, m_policy(policy)
{
}

Operation::Operation(const Operation& other) = default;

Operation& Operation::operator=(const Operation& other)
{
	// The members are copied by hand here, while the copy constructor is defaulted: a new member
	// must be added to this list or assignment will silently miss it.
	if (this == &other)
		return *this;
	Configurable::operator=(other);
	m_random = other.m_random;
	m_name = other.m_name;
	m_policy = other.m_policy;
	m_activeFields = other.m_activeFields;
	m_errorOnUnexpectedBehaviour = other.m_errorOnUnexpectedBehaviour;
	m_device = other.m_device;
	m_recordIdentifier = other.m_recordIdentifier;
	return *this;
}

Operation::~Operation() = default;

std::shared_ptr<SharedImageSet> Operation::process(std::unique_ptr<SharedImageSet> input)
{
	// Sharing the pointer first brings both image overloads to the same hook; a null input arrives
	// there as null.
	return processImages(std::shared_ptr<SharedImageSet>(std::move(input)));
}

std::shared_ptr<SharedImageSet> Operation::process(std::shared_ptr<SharedImageSet> input)
{
	return processImages(std::move(input));
}

std::shared_ptr<BoundingBoxSet> Operation::process(std::shared_ptr<BoundingBoxSet> input)
{
	return processBoxes(std::move(input));
}

std::shared_ptr<KeypointSet> Operation::process(std::shared_ptr<KeypointSet> input)
{
	return processPoints(std::move(input));
}

void Operation::process(DataItem& item)
{
	// Checked before the loop, so a refused item keeps all its contents. A hook that throws later
	// leaves the elements before it already replaced.
	if (!checkRequiredItemsTypes(item))
		throwOperationError("The data item does not hold the elements this operation needs.");
	for (const auto& [name, element] : item.elements())
	{
		// An unset filter admits every name, but a set that is present and empty admits none.
		if (m_activeFields && !m_activeFields->count(name))
			continue;
		// `Everything` matches neither half, so targets and other elements both pass.
		if ((m_policy == ProcessingPolicy::EverythingButLabels && element->isTarget()) ||
			(m_policy == ProcessingPolicy::OnlyLabels && !element->isTarget()))
			continue;
		switch (element->type())
		{
			case ElementType::Image: element->setContent(processImages(element->images())); break;
			case ElementType::BoundingBoxes: element->setContent(processBoxes(element->boxes())); break;
			case ElementType::Keypoints: element->setContent(processPoints(element->points())); break;
			case ElementType::Vectors: element->setContent(processVectors(element->vectors())); break;
			case ElementType::Tensor: element->setContent(processTensors(element->tensor())); break;
		}
	}
}

bool Operation::checkRequiredItemsTypes(const DataItem&) const
{
	return true;
}

bool Operation::configure(const Properties& properties)
{
	// The qualified call matters: an unqualified one with a pointer would reach this class's
	// pointer overload, which calls back here without end.
	Configurable::configure(&properties);
	return true;
}

Properties Operation::configuration() const
{
	Properties properties;
	Configurable::configuration(&properties);
	return properties;
}

void Operation::configure(const Properties* properties)
{
	// A refused value has been logged by the operation that refused it.
	if (properties)
		configure(*properties);
}

void Operation::configuration(Properties* properties) const
{
	// Goes through the virtual overload, so settings that a derived operation adds to its
	// configuration are included.
	if (properties)
		properties->copyFrom(configuration());
}

void Operation::setProcessingPolicy(ProcessingPolicy policy)
{
	m_policy = policy;
}

void Operation::seedRandomEngine(unsigned seed)
{
	m_random.seed(seed);
}

void Operation::setComputingDevice(ComputingDevice device)
{
	m_device = device;
}

void Operation::setErrorOnUnexpectedBehaviour(bool error)
{
	m_errorOnUnexpectedBehaviour = error;
}

bool Operation::doesNotModifyInput() const
{
	return false;
}

bool Operation::supportsInversion() const
{
	return false;
}

void Operation::setRecordIdentifier(std::string identifier)
{
	m_recordIdentifier = std::move(identifier);
}

std::shared_ptr<SharedImageSet> Operation::processImages(std::shared_ptr<SharedImageSet> input)
{
	return input;
}

std::shared_ptr<BoundingBoxSet> Operation::processBoxes(std::shared_ptr<BoundingBoxSet> input)
{
	return input;
}

std::shared_ptr<KeypointSet> Operation::processPoints(std::shared_ptr<KeypointSet> input)
{
	return input;
}

std::shared_ptr<VectorSet> Operation::processVectors(std::shared_ptr<VectorSet> input)
{
	return input;
}

std::shared_ptr<Tensor> Operation::processTensors(std::shared_ptr<Tensor> input)
{
	return input;
}

bool Operation::useGPU() const
{
	return m_device == ComputingDevice::GPU;
}

bool Operation::allowChannelBatchOnGPU() const
{
	return false;
}

bool Operation::inputIsEmptyOrNull(const SharedImageSet* input)
{
	return !input || input->empty();
}

std::string Operation::withRecord(const std::string& message) const
{
	// With record "7", the message "bad size" becomes "bad size (record 7)".
	return m_recordIdentifier.empty() ? message : message + " (record " + m_recordIdentifier + ")";
}

void Operation::throwOperationError(const std::string& message) const
{
	throw OperationException(m_name, withRecord(message));
}

void Operation::warnOperationUnexpectedBehaviour(const std::string& message) const
{
	// The plain message is passed on because `throwOperationError` appends the record itself. It
	// does not return, so an error is never logged as a warning as well.
	if (m_errorOnUnexpectedBehaviour)
		throwOperationError(message);
	Log::log(Log::Warning, logCategory(), withRecord(message));
}

}    // namespace Talvoren::ML
