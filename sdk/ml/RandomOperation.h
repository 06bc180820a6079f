#pragma once

#include "sdk/core/ParameterBase.h"
#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/Operation.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace Talvoren::ML {

/// Data augmentation around another operation T: each data item is processed
/// by the wrapped operation only with the chance "probability", and before
/// each application `randomizeOperation` draws new values for some of T's
/// parameters (the randomised ones, which become optional settings).
///
/// An item is processed when a draw from [0, 1) lies below "probability":
/// 0 never processes, 1 always does. The draw comes from the wrapper's
/// generator, so `seedRandomEngine` makes a run repeatable; the wrapped
/// operation is reseeded with the same seed.
///
/// Settings: `configure` hands each operation the keys it knows (a key both
/// know goes to both) and marks them read in the given set; `configuration`
/// gives T's settings without the randomised ones, then the wrapper's own.
///
/// Movable, not copyable: the wrapped operation is owned alone.
template <typename T>
class RandomOperation : public Operation
{
public:
	RandomOperation(std::string name, std::unique_ptr<T> operation, double probability_ = 1.0)
		: Operation(std::move(name), operation ? operation->processingPolicy() : ProcessingPolicy::Everything)
		, m_operation(std::move(operation))
		, probability("probability", 1.0, this, ParamRequirement::Optional, {}, &checkProbability)
	{
		if (m_operation)
			Operation::setComputingDevice(m_operation->computingDevice());
		probability = probability_;
	}
	RandomOperation(RandomOperation&&) = default;
	RandomOperation& operator=(RandomOperation&&) = default;
	RandomOperation(const RandomOperation&) = delete;
	RandomOperation& operator=(const RandomOperation&) = delete;
	~RandomOperation() override = default;

	using Operation::process;
	void process(DataItem& item) override
	{
		const double draw = static_cast<double>(m_random.getUniformReal<float>(0.0f, 1.0f));
		if (!(draw < probability.value()))
			return;
		T& wrapped = operation();
		wrapped.setActiveFields(activeFields());
		wrapped.setComputingDevice(computingDevice());
		randomizeOperation(item);
		wrapped.process(item);
	}

	using Operation::configure;
	bool configure(const Properties& properties) override
	{
		T& wrapped = operation();
		// The given set learns which keys were taken, though each operation reads a copy.
		for (const ParameterBase* p : parameters())
			properties.contains(p->key());
		for (const ParameterBase* p : wrapped.parameters())
			properties.contains(p->key());

		Properties forWrapped = properties;
		for (const ParameterBase* p : parameters())
			if (!wrapped.parameter(p->key()))
				forWrapped.removeParam(p->key());
		if (!wrapped.configure(forWrapped))
			return false;
		Properties forSelf = properties;
		for (const ParameterBase* p : wrapped.parameters())
			if (!parameter(p->key()))
				forSelf.removeParam(p->key());
		return Operation::configure(forSelf);
	}

	using Operation::configuration;
	Properties configuration() const override
	{
		Properties result = operation().configuration();
		for (const ParameterBase* p : m_randomized)
			result.removeParam(p->key());
		result.copyFrom(Operation::configuration());
		return result;
	}

	void setProcessingPolicy(ProcessingPolicy policy) override
	{
		Operation::setProcessingPolicy(policy);
		operation().setProcessingPolicy(policy);
	}
	void seedRandomEngine(unsigned seed) override
	{
		Operation::seedRandomEngine(seed);
		operation().seedRandomEngine(seed);
	}
	void setComputingDevice(ComputingDevice device) override
	{
		Operation::setComputingDevice(device);
		operation().setComputingDevice(device);
	}
	void setErrorOnUnexpectedBehaviour(bool error) override
	{
		Operation::setErrorOnUnexpectedBehaviour(error);
		operation().setErrorOnUnexpectedBehaviour(error);
	}
	bool doesNotModifyInput() const override { return operation().doesNotModifyInput(); }

	/// Chooses the element the draw depends on and hands it to the
	/// element form: the first element among the active fields (all, when
	/// none are set) that is no target and an image, else the first that is
	/// no target, else the first one. Without any, a warning, and the draw
	/// is made all the same (with null).
	virtual void randomizeOperation(const DataItem& item)
	{
		const auto& fields = activeFields();
		auto active = [&](const std::string& name) { return !fields || fields->count(name) > 0; };
		auto first = [&](auto&& accept) -> const DataElement* {
			for (const auto& [name, element] : item.elements())
				if (element && active(name) && accept(*element))
					return element.get();
			return nullptr;
		};
		const DataElement* chosen = first([](const DataElement& e) { return !e.isTarget() && e.type() == ElementType::Image; });
		if (!chosen)
			chosen = first([](const DataElement& e) { return !e.isTarget(); });
		if (!chosen)
			chosen = first([](const DataElement&) { return true; });
		if (!chosen)
			warnOperationUnexpectedBehaviour("Could not find a relevant data to randomize the random operation.");
		randomizeOperation(chosen);
	}
	/// Draws new values of the randomised parameters; the element may be null.
	virtual void randomizeOperation(const DataElement* element) {}

	/// The wrapped operation's parameters that `randomizeOperation` sets:
	/// each becomes optional, and none of them is reported by `configuration`.
	void setRandomizedParameters(std::unordered_set<ParameterBase*> parameters)
	{
		m_randomized = std::move(parameters);
		for (ParameterBase* p : m_randomized)
		{
			Properties own;
			p->configuration(&own);
			own.setParamAttributes(p->key(), Properties::Attributes{{"required", "false"}});
			p->configure(&own);
		}
	}
	const std::unordered_set<ParameterBase*>& randomizedParameters() const { return m_randomized; }

	/// The wrapped operation; raises the operation error when there is none.
	T& operation()
	{
		if (!m_operation)
			throwOperationError("There is no operation to apply.");
		return *m_operation;
	}
	const T& operation() const
	{
		if (!m_operation)
			throwOperationError("There is no operation to apply.");
		return *m_operation;
	}

private:
	static std::string checkProbability(const double& p) { return p >= 0.0 && p <= 1.0 ? std::string() : "a probability lies between 0 and 1"; }

	std::unique_ptr<T> m_operation;

public:
	/// The chance that an item is processed (0 … 1, default 1).
	AdvancedParameter<double> probability;

private:
	std::unordered_set<ParameterBase*> m_randomized;
};

}    // namespace Talvoren::ML
