// Baseline JPEG with Huffman tables fitted to the image (libjpeg's
// optimize_coding), from the planes the tile encoder fills.

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "codec/jpeg.h"

namespace kavo::codec {
namespace {

// mgr must stay the first member: libjpeg keeps a pointer to it, and onError casts that pointer
// back to the whole struct.
struct errorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which would end the process. The text is saved
// before the jump, as the caller reads it after cinfo is destroyed.
void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<errorExit*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// One plane copied to padded rows (edges repeated), as raw input needs
// whole MCUs.
struct paddedPlane {
  std::vector<std::uint8_t> pix;
  std::vector<JSAMPROW> rows;
  // Needs w and h of at least 1, pw >= w and ph >= h. The row pointers refer to pix and hold until
  // the next fill.
  void fill(const std::uint8_t* src, int stride, int w, int h, int pw, int ph) {
    pix.resize(std::size_t(pw) * std::size_t(ph));
    rows.resize(std::size_t(ph));
    for (int y = 0; y < ph; ++y) {
      const std::uint8_t* s = src + std::size_t(stride) * std::size_t(std::min(y, h - 1));
      std::uint8_t* d = pix.data() + std::size_t(pw) * std::size_t(y);
      std::memcpy(d, s, std::size_t(w));
      std::memset(d + w, s[w - 1], std::size_t(pw - w));
      rows[std::size_t(y)] = d;
    }
  }
};

// The libjpeg calls, with only plain locals between setjmp and longjmp.
bool compress(jpeg_compress_struct& cinfo, errorExit& err, const ycbcrScratch::View& img, int quality,
              paddedPlane planes[3], unsigned char** out, unsigned long* outSize) {
  // Arrives here a second time, with a nonzero value, when onError jumps; cleaning up cinfo is
  // left to the caller.
  if (setjmp(err.jump) != 0) {
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outSize);
  cinfo.image_width = static_cast<JDIMENSION>(img.Width);
  cinfo.image_height = static_cast<JDIMENSION>(img.Height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  // Reads in_color_space and resets the other parameters, so it must come after the input fields
  // and before the settings below.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.raw_data_in = TRUE;
  cinfo.optimize_coding = TRUE;
  cinfo.dct_method = JDCT_IFAST;  // what TurboJPEG uses without its accurate-DCT flag
  cinfo.write_JFIF_header = FALSE;
  const bool sub = img.Subsampling == ChromaSubsampling::k420;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = sub ? 2 : 1;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const int mcuRows = sub ? 16 : 8;
  JSAMPARRAY group[3];
  // next_scanline moves on by mcuRows per call. A 4:2:0 image 20 rows high is written at 0 and 16,
  // and the second call reads luma up to row 31, hence the padding.
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    group[0] = planes[0].rows.data() + y;
    group[1] = planes[1].rows.data() + (sub ? y / 2 : y);
    group[2] = planes[2].rows.data() + (sub ? y / 2 : y);
    jpeg_write_raw_data(&cinfo, group, static_cast<JDIMENSION>(mcuRows));
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> encodeFittedJPEG(const ycbcrScratch::View& img, int quality) {
  const bool sub = img.Subsampling == ChromaSubsampling::k420;
  const int mcu = sub ? 16 : 8;
  // Rounds up to whole MCUs: width 20 with mcu 16 gives 35 / 16 * 16 = 32.
  const int pw = (img.Width + mcu - 1) / mcu * mcu;
  const int ph = (img.Height + mcu - 1) / mcu * mcu;
  const int cw = sub ? (img.Width + 1) / 2 : img.Width;
  const int ch = sub ? (img.Height + 1) / 2 : img.Height;
  // Kept per thread to reuse the memory. Living outside compress, the vectors are also not skipped
  // over by the longjmp.
  thread_local paddedPlane planes[3];
  planes[0].fill(img.Y, img.YStride, img.Width, img.Height, pw, ph);
  planes[1].fill(img.Cb, img.CStride, cw, ch, sub ? pw / 2 : pw, sub ? ph / 2 : ph);
  planes[2].fill(img.Cr, img.CStride, cw, ch, sub ? pw / 2 : pw, sub ? ph / 2 : ph);
  jpeg_compress_struct cinfo{};
  errorExit err{};
  // Fills in every handler, so error_exit has to be replaced afterwards.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = compress(cinfo, err, img, quality, planes, &out, &size);
  // Needed after success and failure alike to release libjpeg's own memory.
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> result;
  if (ok && out != nullptr) {
    result.assign(out, out + size);
  }
  // out went in null, so jpeg_mem_dest allocated it with malloc.
  std::free(out);
  if (!ok) {
    return core::Error(err.message);
  }
  return result;
}

}  // namespace kavo::codec
