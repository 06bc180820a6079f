#include "sdk/display/ImageSetDisplayHandler.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Talvoren {

bool ImageSetDisplayHandler::handlesType(const Data* data) const
{
	const auto* set = dynamic_cast<const SharedImageSet*>(data);
	return set && !set->empty();
}

bool ImageSetDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	return data && dynamic_cast<const GUI::SliceView*>(&view);
}

void ImageSetDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* sliceView = dynamic_cast<GUI::SliceView*>(&view);
	if (!data || !sliceView)
		return;
	GlSlice& slice = sliceView->sliceView().slice();
	auto pairs = slice.data();
	if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == data; }))
		return;
	auto* imageView = dynamic_cast<GUI::ImageView2D*>(&view);
	DisplayOptions2d* options = imageView ? &imageView->displayOptions(data) : &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*data);
	pairs.emplace_back(data, options);
	slice.setData(pairs);
}

void ImageSetDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto* sliceView = dynamic_cast<GUI::SliceView*>(&view);
	if (!sliceView)
		return;
	GlSlice& slice = sliceView->sliceView().slice();
	auto pairs = slice.data();
	if (std::erase_if(pairs, [&](const auto& p) { return p.first == data; }) > 0)
		slice.setData(pairs);
}

}    // namespace Talvoren
