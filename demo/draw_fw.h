/* The draw road's firmware shapes: it calls only the graphics library of
 * the gcm and gcm3 roads (gcm_fw.h, gcm3_fw.h) and sends the rest as RSX
 * methods through their command buffer. */
#ifndef DEMO_DRAW_FW_H
#define DEMO_DRAW_FW_H

#include "gcm3_fw.h"
#include "gcm_fw.h"

#endif
