/*
 * Holds the slice plane and the data shown on it, and paints the pairs over one another. setData
 * builds an Entry for each usable pair, with a renderer and a connection to the data's deletion
 * signal, and mirrors the pairs into m_pairs for readers. Data that is destroyed comes back
 * through dataDeleted, which calls setData with the remaining pairs. draw walks the entries in
 * list order; the setters here store first and emit changed afterwards.
 */
#include "sdk/display/GlSlice.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSliceRenderer.h"
#include "sdk/display/GlView.h"
#include "sdk/display/RendererFactory.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/SharedImageSet.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Talvoren {

GlSlice::GlSlice() = default;

GlSlice::~GlSlice()
{
	// The deletion callbacks capture this, and the data may outlive the slice.
	for (auto& e : m_entries)
		if (e.deletion)
			e.deletion->disconnect();
}

void GlSlice::setSlice(const Slice& slice)
{
	m_slice = slice;
	changed.emitSignal();
}

void GlSlice::setMatrix(const Eigen::Matrix4d& matrix)
{
	m_slice.setMatrix(matrix);
	changed.emitSignal();
}

void GlSlice::setData(const std::vector<DataPair>& pairs)
{
	std::vector<Entry> entries;
	for (const DataPair& pair : pairs)
	{
		if (!pair.first || !pair.second)
			continue;
		Entry entry;
		entry.pair = pair;
		// An entry without a renderer is no match. When data is listed twice, the first pair moves
		// the old renderer out, and the second finds none and gets a new one with its own
		// connection.
		auto old = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.pair.first == pair.first && e.renderer; });
		if (old != m_entries.end())
		{
			entry.renderer = std::move(old->renderer);
			entry.deletion = std::move(old->deletion);
		}
		else
		{
			entry.renderer = RendererFactory::get().create(*pair.first, false);
			entry.deletion = pair.first->deleted.connect(this, [this](Data* d) { dataDeleted(d); });
		}
		entries.push_back(std::move(entry));
	}
	// Connections that were carried over have been moved out and are null here, so this cuts just
	// the ones left behind.
	for (auto& e : m_entries)
		if (e.deletion)
			e.deletion->disconnect();
	m_entries = std::move(entries);
	m_pairs.clear();
	for (const auto& e : m_entries)
		m_pairs.push_back(e.pair);
	changed.emitSignal();
}

void GlSlice::dataDeleted(Data* data)
{
	std::vector<DataPair> pairs;
	for (const DataPair& p : m_pairs)
		if (p.first != data)
			pairs.push_back(p);
	setData(pairs);
}

GlSliceRenderer* GlSlice::renderer(const Data* data) const
{
	for (const auto& e : m_entries)
		if (e.pair.first == data)
			return e.renderer.get();
	return nullptr;
}

Eigen::Matrix4d GlSlice::defaultPose(const Data& data, Slice::AnatomicalPlane plane)
{
	// Data that is not on the slice gets a renderer made for this one call.
	if (GlSliceRenderer* own = renderer(&data))
		return own->defaultPose(data, plane);
	if (auto made = RendererFactory::get().create(data, false))
		return made->defaultPose(data, plane);
	return Slice::planeMatrix(plane);
}

double GlSlice::sliceStep() const
{
	if (m_slice.thickness() > 0.0)
		return m_slice.thickness();
	for (const DataPair& p : m_pairs)
		if (const auto* set = dynamic_cast<const SharedImageSet*>(p.first); set && !set->empty())
			return set->img(-1)->descriptor().spacing().minCoeff();
	return 1.0;
}

void GlSlice::setNextSlice(int steps)
{
	if (steps == 0)
		return;
	m_slice.setPosition(m_slice.position() + m_slice.normal() * (steps * sliceStep()));
	changed.emitSignal();
}

void GlSlice::setBlendFactor(double factor)
{
	m_blendFactor = std::clamp(factor, 0.0, 1.0);
	changed.emitSignal();
}

void GlSlice::setSoleData(const Data* data)
{
	if (m_soleData == data)
		return;
	m_soleData = data;
	changed.emitSignal();
}

void GlSlice::draw(const GlView& view)
{
	const GL::ViewState state = view.viewState();
	GL::StateGuard guard(GL::StateGuard::Blending);
	bool first = true;
	// Sole data that is not in the list hides nothing: the entries are then drawn as if none were
	// set.
	const bool soleShown = m_soleData && std::any_of(m_entries.begin(), m_entries.end(), [this](const Entry& e) { return e.pair.first == m_soleData; });
	for (const Entry& e : m_entries)
	{
		if (!e.renderer || (soleShown && e.pair.first != m_soleData))
			continue;
		// This means the first pair drawn, not the first listed, so sole data from the middle of
		// the list is also drawn without blending.
		if (first)
			glDisable(GL_BLEND);
		else
		{
			// Later data lies over the first with the blend factor as its opacity.
			glEnable(GL_BLEND);
			glBlendColor(0.f, 0.f, 0.f, static_cast<float>(m_blendFactor));
			// With a factor of 0.25 the colour becomes 0.25 new + 0.75 old; the framebuffer's
			// alpha stays as it was.
			glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_ZERO, GL_ONE);
		}
		e.renderer->render(state, m_slice, *e.pair.first, *e.pair.second, m_renderFlag);
		first = false;
	}
}

}    // namespace Talvoren
