// Settings text given to the creators of the learning operations must end in
// an operation, in null (a logged refusal) or in a ParamException, never in
// a crash; an operation that was created holds only values it can work with,
// writes settings that create it again, and draws its angles from them.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/ParamException.h"
#include "us/learning/FrameFromVolumeOperation.h"
#include "us/learning/LearningOperations.h"
#include "us/learning/RandomFrameFromVolumeOperation.h"

#include <cmath>
#include <cstdint>
#include <string_view>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

void check(bool condition)
{
	if (!condition)
		__builtin_trap();
}

void checkUsable(const FrameFromVolumeOperation& operation, bool anglesRequired)
{
	const Eigen::Vector2i size = operation.outputSize.value();
	check(size.minCoeff() >= 1 && size.maxCoeff() <= FrameFromVolumeOperation::maxOutputSize);
	check(operation.rotationAxis.value().allFinite() && !operation.rotationAxis.value().isZero(0.0));
	check(!operation.angles->empty());
	for (double angle : operation.angles.value())
		check(std::isfinite(angle));
	check(operation.angles.isRequired() == anglesRequired);
}

template <typename T>
std::unique_ptr<T> create(std::unique_ptr<T> (*creator)(std::optional<const Properties>), const Properties& settings)
{
	try
	{
		return creator(settings);
	}
	catch (const ML::ParamException&)
	{
		return nullptr;
	}
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	auto tree = PropertiesIO::readText(std::string_view(reinterpret_cast<const char*>(data), size));
	if (!tree)
		return 0;

	if (auto frames = create(&createFrameFromVolumeOperation, *tree))
	{
		checkUsable(*frames, true);
		auto again = create(&createFrameFromVolumeOperation, frames->configuration());
		check(again != nullptr);
		check(again->angles.value() == frames->angles.value() && again->outputSize.value() == frames->outputSize.value());
	}

	if (auto random = create(&createRandomFrameFromVolumeOperation, *tree))
	{
		checkUsable(random->operation(), false);
		const Eigen::Vector2d range = random->anglesRange.value();
		check(range.x() <= range.y());
		const double p = random->probability.value();
		check(p >= 0.0 && p <= 1.0);
		auto again = create(&createRandomFrameFromVolumeOperation, random->configuration());
		check(again != nullptr);
		check(again->anglesRange.value() == range && again->probability.value() == p);

		// Draws only: the item's image is empty, so nothing is resliced.
		ML::DataItem item;
		item.set("image", std::make_shared<ML::DataElement>(std::make_shared<SharedImageSet>()));
		random->seedRandomEngine(static_cast<unsigned>(size));
		random->probability = 1.0;
		random->process(item);
		const double angle = random->operation().angles.value().at(0);
		check(std::isfinite(angle));
		const float low = static_cast<float>(range.x());
		const float high = static_cast<float>(range.y());
		check(angle >= low && (angle < high || low == high));
	}
	return 0;
}
