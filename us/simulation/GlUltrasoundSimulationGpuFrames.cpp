// The GPU's frame: the program's defines and render targets, one frame drawn
// out of the volume and scored, the frames kept for the CPU's evaluation, and
// the sweep rendered whole for export.
#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/GlFilterSet.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/InvertDeformationAlgorithm.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr int kFloat = 5126;
constexpr int kLearnedMode = 7;

}    // namespace

std::string GlUltrasoundSimulation::defines() const
{
	std::string text = "#define USTEX\n";
	const int mode = m_similarity->mode();
	if (distanceTexture)
		text += "#define DIST\n";
	if (sweep->frameGeometry().asConvex())
		text += "#define CURVED\n";
	if (mode != kLC2Mode)
	{
		text += "#define SM\n";
		if (volume->modality() == kUltrasound || mode == kLearnedMode)
			text += "#define MONOMODAL\n";
	}
	if (mode == 0)
		text += "#define GOA\n";
	const bool simMode = simulationMode && !multiFrame && !LC2DebugOut;
	if (simMode)
		text += "#define SIMMODE\n";
	if (simMode && noiseAmp > 0.f)
		text += "#define NOISE\n";
	if (m_exportSet)
		text += "#define EXPORT_MODE\n";
	if (hounsfieldEchogenicity && volume->modality() == Data::CT)
		text += "#define HOUNSFIELD\n";
	return text;
}

bool GlUltrasoundSimulation::prepareTargets()
{
	// An empty sweep or volume, or frames smaller than the downsampling,
	// give nothing to draw into.
	if (sweep->size() == 0 || volume->size() == 0 || !sweep->get(0) || !volume->get(-1))
		return false;
	const int w = sweep->width() / downsampling;
	const int h = sweep->height() / downsampling;
	if (w < 1 || h < 1)
		return false;
	const int channels = m_similarity->mode() == kLearnedMode ? 1 : 4;
	if (m_output)
	{
		const ImageDescriptor& d = m_output->descriptor();
		if (d.width() != w || d.height() != h || d.channels() != channels)
		{
			m_output.reset();
			m_simulatedFrame.reset();
			m_framebuffer.reset();
			m_similarity->setImage1(nullptr);
		}
	}
	if (!m_output)
	{
		const ImageDescriptor& first = sweep->get(0)->descriptor();
		const Eigen::Vector3d spacing = first.spacing() * downsampling;
		auto gl = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), channels, kFloat);
		gl->setSpacing(spacing, first.isMetric());
		m_output = std::make_unique<SharedImage>(gl);
		m_output->setSpacing(spacing, first.isMetric());
		// An ultrasound or masked volume leaves pixels at 0 that no tissue
		// shows; the mask tells the measures and the views.
		if (volume->modality() == kUltrasound || volume->mask(-1))
			m_output->setMask(std::make_shared<IntensityMask>(kFloat, 0.0));
		auto sim = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), 1, kFloat);
		sim->setSpacing(spacing, first.isMetric());
		m_simulatedFrame = std::make_unique<SharedImage>(sim);
		m_simulatedFrame->setSpacing(spacing, first.isMetric());
		// The fan of the frames at the output's resolution: pixels outside it
		// are neither drawn nor weighed.
		m_fanMask.reset();
		try
		{
			m_fanMask = std::make_unique<FanMask>(sweep->frameGeometry());
		}
		catch (const std::exception&)
		{
			m_fanMask.reset();
		}
	}
	if (!m_framebuffer)
		m_framebuffer = std::make_unique<GL::Framebuffer>();
	if (!m_vertices)
		m_vertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
	return true;
}

double GlUltrasoundSimulation::renderFrame(int frame)
{
	SharedImage* frameImage = sweep->get(frame);
	if (!frameImage)
		return 0.0;
	++m_renderedFrames;
	if (bloodVolume && m_gradientFilter && gradientHalfKernelSize != (m_gradientFilter->filter()->kernelSize() - 1) / 2)
		updateGradient();
	const bool exporting = m_exportSet != nullptr;
	const bool secondTarget = !exporting && simulationMode && !multiFrame && !LC2DebugOut;
	GlImage* glOut = m_output->gl();
	const int w = glOut->dimensions().x();
	const int h = glOut->dimensions().y();

	// A gated sweep over several volumes renders each frame's phase.
	int phase = -1;
	if (volume->size() > 1)
		if (const GatingMetadata* gating = sweep->components().get<GatingMetadata>(); gating && gating->hasPhase(sweep->size()))
			phase = gating->referenceIndex(frame, volume->size());
	SharedImage* volumeImage = volume->get(phase);
	GlImage* volGl = volumeImage ? volumeImage->gl() : nullptr;
	if (!volGl)
		return 0.0;

	GL::StateGuard guard(2 | 8);
	auto bind = m_framebuffer->guardedBind();
	glDisable(GL_BLEND);
	if (exporting)
	{
		// The exported frame, its displacement field, and the four channels
		// that rows of the simulation read back (the exported frame has one).
		const int n = m_exportSet->size();
		const ImageDescriptor& frameDesc = sweep->get(n)->descriptor();
		auto exported = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), 1, volGl->pixelType());
		exported->setSpacing(frameDesc.spacing(), true);
		auto exportedImage = std::make_shared<SharedImage>(exported);
		exportedImage->setSpacing(frameDesc.spacing(), true);
		m_exportSet->add(exportedImage);
		m_exportSet->setMatrix(sweep->matrix(n), n);
		auto field = std::make_shared<GlDenseDeformation>(w, h, 1);
		field->displacementField()->setSpacing(frameDesc.spacing(), true);
		m_exportSet->setDeformation(field, n);
		m_framebuffer->attach(*exported, 0);
		m_framebuffer->attach(*field->displacementField()->gl(), 1);
		m_framebuffer->attach(*glOut, 2);
		field->displacementField()->setDirtyGl();
	}
	else
	{
		m_framebuffer->attach(*glOut, 0);
		if (secondTarget)
			m_framebuffer->attach(*m_simulatedFrame->gl(), 1);
	}
	m_framebuffer->setDrawBuffers();
	glViewport(0, 0, w, h);

	GL::Sampler linear(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
	GL::Sampler nearest(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
	GL::Program& program = *m_program;
	program.enable();
	if (std::shared_ptr<Deformation> d = volume->deformation(-1); m_deformationInclude && d && d->glDeformation())
		d->glDeformation()->setIncludeArguments(program, volume->get(-1));
	program.setArgument("texDist", distanceTexture, &linear);
	if (bloodVolume)
	{
		// The blood and gradient images of the frame's phase.
		const int p = phase >= 0 ? phase : volume->focus();
		SharedImage* blood = bloodVolume->get(p);
		SharedImage* gradient = m_gradientVolume ? m_gradientVolume->get(p) : nullptr;
		program.setArgument("texBlood", blood ? blood->gl() : nullptr, &linear);
		program.setArgument("bloodSuppression", bloodSuppression);
		program.setArgument("texGradient", gradient ? gradient->gl() : nullptr, &linear);
	}
	if (m_fanMask)
	{
		m_fanMask->setIncludeArguments(program, "mask");
		// The fan test runs on the output's pixels, which are the frame's
		// pixels scaled by the downsampling.
		program.setArgument("maskImageSize", Eigen::Vector2f(float(w), float(h)));
		program.setArgument("maskSpacing", Eigen::Vector3f(m_output->descriptor().spacing().cast<float>()));
	}

	program.setArgument("texVol", volGl, &linear);
	program.setArgument("texUS", frameImage->gl(), &linear);
	if (attenuation != 0.f)
		program.setArgument("texSelf", glOut, &nearest);
	else if (bloodVolume)
		// The cardiac program declares the sampler whatever the attenuation;
		// it reads it only row by row, but its unit must hold a 2D texture.
		program.setArgument("texSelf", frameImage->gl(), &nearest);
	program.setArgument("textureToWorld", frameImage->textureToWorldMatrix());
	program.setArgument("step2D", Eigen::Vector2f(1.f / float(w), 1.f / float(h)));
	const Eigen::Vector3i volDims = volGl->dimensions();
	program.setArgument("step3D", Eigen::Vector3f(1.f / float(volDims.x()), 1.f / float(volDims.y()), 1.f / float(volDims.z())));
	program.setArgument("attenuation", attenuation);
	program.setArgument("gain", gain);
	// Hounsfield units grow with density, so a CT's intensity stands in for
	// acoustic impedance itself. Other volumes (MR, ultrasound, maps of
	// echogenicity) hold no impedance: their steps reflect as relative changes
	// of a background impedance a whole intensity range high, so that a dark
	// gel or vessel is no wall of vacuum.
	program.setArgument("impedanceOffset", volume->modality() == Data::CT ? 0.f : 1.f);
	if (m_defines.find("#define HOUNSFIELD") != std::string::npos)
	{
		// The texture reads stored / n for the normalised integer types;
		// the descriptor's shift and scale lead on to the original units.
		const ImageDescriptor& d = volumeImage->descriptor();
		double n = 1.0;
		switch (d.pixelType())
		{
			case UByte: n = 255.0; break;
			case Byte: n = 127.0; break;
			case UShort: n = 65535.0; break;
			case Short: n = 32767.0; break;
			default: break;
		}
		program.setArgument("hounsfieldScale", float(n / d.scale()));
		program.setArgument("hounsfieldShift", float(-d.shift()));
	}
	if (noiseAmp > 0.f)
	{
		program.setArgument("noiseAmp", noiseAmp);
		program.setArgument("noiseSize", noiseSize);
	}
	const bool sweepDeformed = sweep->deformation(-1) != nullptr;
	program.setArgument("deformation", sweepDeformed ? 0.f : deformation);
	program.setArgument("compression", sweepDeformed ? 0.f : compression);
	program.setArgument("u_projectionMatrix", GL::createOrtho(0.0, 1.0, 0.0, 1.0, -1.0, 1.0));

	// The frame's plane in the volume's texture coordinates. The volume's
	// matrix maps its image coordinates to the world, so the frame's pose is
	// taken into the volume through its inverse.
	const Eigen::Vector3d ext = volumeImage->descriptor().extent();
	const double X = sweep->sizeX();
	const double Y = sweep->sizeY();
	const Eigen::Matrix4d R = volume->matrix(phase).inverse() * sweep->matrix(frame);
	const Eigen::Vector3d R0 = R.block<3, 1>(0, 0), R1 = R.block<3, 1>(0, 1), R3 = R.block<3, 1>(0, 3);
	const Eigen::Vector3d o3 = (R3 - 0.5 * X * R0 - 0.5 * Y * R1 + 0.5 * ext).cwiseQuotient(ext);
	const Eigen::Vector3d r = (X * R0).cwiseQuotient(ext);
	const Eigen::Vector3d u = (Y * R1).cwiseQuotient(ext);
	program.setArgument("extRatio", float(ext.x() / Y));
	program.setArgument("right", Eigen::Vector3f((r.squaredNorm() > 0.0 ? r.normalized() : r).cast<float>()));
	program.setArgument("up", Eigen::Vector3f((u.squaredNorm() > 0.0 ? u.normalized() : u).cast<float>()));
	program.setArgument("upLen", float(u.norm()));
	program.setArgument("volumeExtent", Eigen::Vector3f(ext.cast<float>()));
	program.setArgument("rowDepth", float(Y / h));
	program.setArgument("rowStep", Eigen::Vector3f((u / h).cast<float>()));
	if (exporting)
		program.setArgument("volumeToFrame", Eigen::Matrix3f(R.topLeftCorner<3, 3>().inverse().cast<float>()));

	auto vertex = [](std::vector<float>& pos, std::vector<float>& tex, double x, double y, const Eigen::Vector3d& t) {
		pos.insert(pos.end(), {float(x), float(y)});
		tex.insert(tex.end(), {float(t.x()), float(t.y()), float(t.z())});
	};
	if (attenuation == 0.f)
	{
		std::vector<float> pos, tex;
		vertex(pos, tex, 0, 0, o3);
		vertex(pos, tex, 0, 1, o3 + u);
		vertex(pos, tex, 1, 1, o3 + r + u);
		vertex(pos, tex, 1, 0, o3 + r);
		m_vertices->setAttributes({{2, pos}, {3, tex}, {1, {}}});
		m_vertices->draw(GL_TRIANGLE_FAN);
	}
	else
	{
		// Row by row from the transducer down: each row reads the rows above
		// it, which the barrier makes visible to the next draw (a flush alone
		// does not).
		for (int k = 0; k < h; ++k)
		{
			const double t = (k + 0.5) / h;
			std::vector<float> pos, tex;
			vertex(pos, tex, 0, t, o3 + t * u);
			vertex(pos, tex, 1, t, o3 + r + t * u);
			m_vertices->setAttributes({{2, pos}, {3, tex}, {1, {}}});
			m_vertices->draw(GL_LINES);
			glTextureBarrier();
		}
	}
	GL::Program::disable();
	program.unbindImages(true);
	if (exporting)
		m_framebuffer->detach(2);
	if (exporting || secondTarget)
		m_framebuffer->detach(1);
	m_framebuffer->detach(0);
	m_output->setDirtyGl();
	if (exporting)
		return 0.0;
	if (secondTarget)
	{
		m_simulatedFrame->setDirtyGl();
		return 0.0;
	}
	return evaluateFrame(frame);
}

double GlUltrasoundSimulation::evaluateFrame(int frame)
{
	m_similarity->setPatchSize(LC2PatchSize, 1, 1);
	m_similarity->setUseGPU(simGPU);
	// The output carries the real frame in its second channel at its own
	// resolution, so the measure needs no second image.
	m_similarity->setImage1(m_output.get());
	m_similarity->setImage2(nullptr);
	const int mode = m_similarity->mode();
	// A sweep that carries a deformation is compared as the deformation
	// shows its frames: the transformer brings the real frame onto the
	// output's pixels through it.
	SharedImage* second = simGPU && mode != 0 ? sweep->get(frame) : nullptr;
	if (sweep->deformation(frame))
	{
		if (!m_transformer)
			m_transformer = std::make_unique<ImageTransformer>(m_output.get(), second);
		m_transformer->setImage1(m_output.get());
		m_transformer->setImage2(second);
	}
	else
		m_transformer.reset();
	if (multiFrame && !simGPU && !LC2DebugOut && (mode == 3 || mode == kLC2Mode))
	{
		// Evaluated together after the frame loop, in parallel on the CPU.
		// The copies are kept for the next loop: an optimiser renders the
		// same frames at every step.
		const ImageDescriptor& d = m_output->descriptor();
		if (m_pendingCount == m_pendingFrames.size())
			m_pendingFrames.emplace_back();
		std::unique_ptr<TypedImage<float>>& kept = m_pendingFrames[m_pendingCount];
		if (!kept || kept->descriptor().width() != d.width() || kept->descriptor().height() != d.height() ||
		    kept->descriptor().channels() != d.channels())
			kept = std::make_unique<TypedImage<float>>(ImageDescriptor(kFloat, d.width(), d.height(), 1, d.channels()));
		m_output->gl()->download(kept->pointer());
		++m_pendingCount;
		return 0.0;
	}
	return m_similarity->compute(m_transformer.get());
}

void GlUltrasoundSimulation::updateLC2Image()
{
	// Only the GPU LC2 measure has a value per pixel; with any other the
	// image made earlier stays.
	auto* lc2 = dynamic_cast<SimilarityMeasureLC2_GPU*>(m_similarity->measure(false));
	if (!lc2 || !m_output || m_output->descriptor().channels() < 4)
		return;
	lc2->setPatchSize(LC2PatchSize);
	const ImageDescriptor& d = m_output->descriptor();
	if (m_lc2Image && (m_lc2Image->descriptor().width() != d.width() || m_lc2Image->descriptor().height() != d.height()))
		m_lc2Image.reset();
	// Recomputed into the same image, so that a view showing it follows.
	if (!m_lc2Image)
		m_lc2Image = lc2->computePerPixel(*m_output);
	else
		lc2->compute(*m_output, nullptr, m_lc2Image.get());
}

double GlUltrasoundSimulation::evaluatePendingFrames()
{
	const int n = static_cast<int>(m_pendingCount);
	m_pendingCount = 0;
	if (n == 0)
		return 0.0;
	double result = 0.0;
	if (m_similarity->mode() == kLC2Mode)
	{
		// Each iteration reads only its own frame; the measure is a pure
		// function, so no measure object is shared between threads. The
		// frames' values are added in frame order, so that any number of
		// threads gives the same sum.
		std::vector<double> values(static_cast<size_t>(n), 0.0), weights(static_cast<size_t>(n), 0.0);
		const int patch = LC2PatchSize;
#pragma omp parallel for schedule(dynamic, 1)
		for (int i = 0; i < n; ++i)
		{
			double w = 0.0;
			const double v = LC2::compute(patch, *m_pendingFrames[static_cast<size_t>(i)], nullptr, &w);
			values[static_cast<size_t>(i)] = v * w;
			weights[static_cast<size_t>(i)] = w;
		}
		double S = 0.0, W = 0.0;
		for (int i = 0; i < n; ++i)
		{
			S += values[static_cast<size_t>(i)];
			W += weights[static_cast<size_t>(i)];
		}
		// `simulate` divides by the frame count: n S / W makes that S / W.
		result = W > 0.0 ? n * S / W : S;
	}
	else
	{
		// LCC: each frame gets a measure of its own; the values are summed
		// and `simulate` divides by the frame count.
		const int mode = m_similarity->mode();
		const int patch = m_similarity->patchSize();
		std::vector<double> values(static_cast<size_t>(n), 0.0);
#pragma omp parallel for schedule(dynamic, 1)
		for (int i = 0; i < n; ++i)
		{
			const std::unique_ptr<SimilarityMeasure> measure = SimilarityMeasure::create(mode);
			TypedImage<float>& frame = *m_pendingFrames[static_cast<size_t>(i)];
			const ImageDescriptor& d = frame.descriptor();
			const std::size_t count = static_cast<std::size_t>(d.width()) * d.height();
			// Each thread keeps its channels from one frame to the next.
			thread_local std::vector<float> channels[4];
			for (int k = 0; k < 4; ++k)
			{
				channels[k].resize(count);
				for (std::size_t p = 0; p < count; ++p)
					channels[k][p] = frame.pointer()[p * 4 + k];
			}
			SimilarityMeasure::Samples samples;
			samples.a = channels[0].data();
			samples.b = channels[1].data();
			samples.gradient = channels[2].data();
			samples.w = channels[3].data();
			samples.width = d.width();
			samples.height = d.height();
			samples.patchSize = patch;
			if (measure)
				values[static_cast<size_t>(i)] = measure->compute(samples);
		}
		// In frame order, whatever the threads.
		double sum = 0.0;
		for (const double value : values)
			sum += value;
		result = sum;
	}
	return result;
}

std::unique_ptr<SharedImageSet> GlUltrasoundSimulation::simulateSweep(bool invertDeformation)
{
	if (!sweep)
		return nullptr;
	if (!volume)
		return std::make_unique<SharedImageSet>();
	const bool savedMultiFrame = multiFrame;
	const int savedMaxFrames = maxFrames;
	const int savedDownsampling = downsampling;
	const Selection savedSelection = sweep->selection();

	// Full resolution, every frame in order; the last is the focus, so that
	// exported image i belongs to frame i.
	multiFrame = true;
	downsampling = 1;
	maxFrames = 0;
	const int n = sweep->size();
	Selection all;
	all.setAll(n);
	all.setFocus(n - 1);
	sweep->setSelection(all);

	// Every frame is rendered whether or not a measure exists: the frame loop
	// of `simulate` stops early only to evaluate, which export does not.
	m_exportSet = std::make_unique<SharedImageSet>();
	simulate();
	std::unique_ptr<SharedImageSet> exported = std::move(m_exportSet);

	// The fields are smoothed where they are.
	SharedImageSet fields;
	for (int i = 0; i < exported->size(); ++i)
		if (auto* dense = dynamic_cast<GlDenseDeformation*>(exported->deformation(i).get()))
			fields.add(std::shared_ptr<SharedImage>(exported->deformation(i), dense->displacementField()));
	if (fields.size() > 0)
	{
		GlFilterSet smoothing(&fields, GlFilterSet::Gaussian);
		smoothing.setCreateNewOutput(false);
		smoothing.setHalfKernelSize(10);
		smoothing.compute();
	}

	multiFrame = savedMultiFrame;
	maxFrames = savedMaxFrames;
	downsampling = savedDownsampling;
	sweep->setSelection(savedSelection);

	if (invertDeformation && exported->size() > 0)
	{
		Properties settings;
		settings.setParam("iterations", 50);
		bool inverted = false;
		AlgorithmUtils::execute<InvertDeformationAlgorithm>(DataList{exported.get(), sweep}, settings, nullptr, &inverted);
		if (!inverted)
		{
			Log::log(Log::Error, "GlUltrasoundSimulation", "The exported displacement fields could not be inverted; no sweep is handed out.");
			return nullptr;
		}
	}
	return exported;
}

}    // namespace Talvoren::US
