#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/processing/ProcessUltrasoundParameters.h"
#include "us/processing/ProcessedFrame.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Talvoren {
class MemImage;
class SharedImage;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;
class RemoveDuplicateFrames;

/// Cleans frames grabbed from the video output of an ultrasound machine, one
/// at a time: sets the pixel spacing from the imaging depth, crops to the fan
/// plus margins, removes colour or converts to gray, blacks out what lies
/// outside the fan (optionally inpainting colour pixels first) and drops
/// repeated frames. It holds the fan of the incoming frames and that of the
/// processed ones.
///
/// Frames may be processed on another thread than the one on which a panel
/// changes the settings: every operation takes the parameter lock, and
/// `processFrame` holds it for the whole frame, so a frame sees one whole
/// parameter record. `geometryChanged` and `processedGeometryChanged` are
/// emitted under a second lock after the parameter lock is released; their
/// receivers must not call an operation that emits either of them.
/// `parametersChanged` is emitted with no lock held.
class ProcessUltrasound : public Configurable
{
public:
	/// The integer crop rectangle around the fan.
	struct CropBox
	{
		int width = 0;
		int height = 0;
		/// The upper-left pixel of the box.
		int x = 0;
		int y = 0;
		/// False when the fan lies wholly outside the image (the box is then the whole image).
		bool valid = false;
	};

	ProcessUltrasound();
	~ProcessUltrasound() override;
	ProcessUltrasound(const ProcessUltrasound&) = delete;
	ProcessUltrasound& operator=(const ProcessUltrasound&) = delete;

	/// Reads "parameters" (missing keys take their defaults) with an optional
	/// "frameGeometry" block, or the older form (a "geometry" block with
	/// "containingImageWidth" and "containingImageHeight"), and a "Remove
	/// Duplicate Frames" block.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// The per-frame pipeline; null when the frame is skipped or dropped.
	std::unique_ptr<ProcessedFrame> processFrame(const MemImage& frame);

	/// A copy of the parameters. (It hides the base's list of registered
	/// parameters, which this class has none of: its settings are written by hand.)
	ProcessUltrasoundParameters parameters() const;
	void setParameters(const ProcessUltrasoundParameters& p);
	/// Calls `f` on the stored parameters under the lock; an empty `f` throws
	/// std::bad_function_call and changes nothing.
	void updateParameters(const std::function<void(ProcessUltrasoundParameters&)>& f);

	/// Clones, or null.
	std::unique_ptr<FrameGeometry> frameGeometry() const;
	std::unique_ptr<FrameGeometry> frameGeometryProcessed() const;
	/// The geometry becomes `g` and that of the processed frames a clone of
	/// it; `depth` above 0 becomes the depth parameter. Null throws
	/// std::invalid_argument.
	void updateGeometry(std::unique_ptr<FrameGeometry> g, double depth);
	/// A default fan of the current kind (linear when none) for frames of `d`.
	void initGeometry(const ImageDescriptor& d);
	/// Fits the fan of the current kind to the whole of a frame of `d`.
	void setGeometryToWholeImage(const ImageDescriptor& d);

	std::optional<ImageDescriptor> lastProcessedImageDescriptor() const;

	/// The duplicate remover or null; valid until `setRemoveDuplicates` or
	/// `configure` replaces it. Use it on the thread that changes it.
	const RemoveDuplicateFrames* getRemoveDuplicates() const;
	/// On: a fresh remover (its comparison state and settings start anew);
	/// off: none.
	void setRemoveDuplicates(bool on);
	/// The duplicate remover (if any) forgets the frame it saw last, so that a
	/// new run over a clip does not compare its first frame with a frame from
	/// before; the remover and its settings stay.
	void restartDuplicateRemoval();

	/// The crop box around the fan of `geometry` (which must carry the
	/// frame's descriptor), with margins left, right, top, bottom, clipped
	/// to the frame.
	static CropBox computeCropBox(const FrameGeometry& geometry, const Eigen::Vector4i& margins, bool absolute);

	SignalImpl<> parametersChanged;
	/// The frame geometry was set or replaced.
	SignalImpl<> geometryChanged;
	/// The geometry of the processed frames changed.
	SignalImpl<> processedGeometryChanged;

private:
	void onParametersChanged();
	void resetMask();
	void createMask(const MemImage& frame);
	void emitGeometrySignals(bool geometry, bool processed);

	std::unique_ptr<ImageDescriptor> m_lastProcessedDescriptor;
	std::unique_ptr<FrameGeometry> m_frameGeometry;
	std::unique_ptr<FrameGeometry> m_frameGeometryProcessed;
	std::unique_ptr<SharedImage> m_mask;
	std::unique_ptr<SharedImage> m_maskCropped;
	std::unique_ptr<RemoveDuplicateFrames> m_removeDuplicates;
	ProcessUltrasoundParameters m_parameters;
	mutable std::mutex m_parameterMutex;
	std::mutex m_signalMutex;
};

}    // namespace Talvoren::US
