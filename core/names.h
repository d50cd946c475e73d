/* Model file names and option ranges, shared by the library and its tool so
 * that both check a value by the same rule. Plain C, no dependencies. */
#ifndef GW_NAMES_H
#define GW_NAMES_H

#define GW_DET_MODEL_FILE "ch_PP-OCRv4_det_infer.onnx"  /* text detection */
#define GW_FILL_MODEL_FILE "lama_fp32.onnx"             /* inpainting */
#define GW_REC_MODEL_FILE "ch_PP-OCRv4_rec_infer.onnx"  /* text recognition (subtitles; optional) */
#define GW_REC_DICT_FILE "ppocr_keys_v1.txt"            /* its dictionary */

#define GW_THRESHOLD_DEFAULT 0.3f   /* open interval (0, 1) */
#define GW_RADIUS_DEFAULT 5
#define GW_RADIUS_MAX 128           /* 0..GW_RADIUS_MAX pixels */
#define GW_UNCLIP_MAX 4.0f          /* 0..GW_UNCLIP_MAX */
#define GW_DETECT_SCALE_MAX 1.0f    /* 0..GW_DETECT_SCALE_MAX */
#define GW_TEMPORAL_MAX 32          /* 0, or a window of 2..GW_TEMPORAL_MAX pictures */
#define GW_PRESET_VIDEO_TEMPORAL 9  /* the window of the preset "best-video" */
#define GW_PRESET_VIDEO_EVENTS 8   /* the events interval of the preset "best-video" */
#define GW_EVENTS_MAX 64            /* 0, or the detector at least every 1..GW_EVENTS_MAX pictures */
#define GW_TEMPORAL_MEMORY_MAX 1048576 /* the window's budget: 0 (automatic) or 1..this many MB */

#endif /* GW_NAMES_H */
