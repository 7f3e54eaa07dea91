/* The draw road on Linux: no graphics library, so the gcm road has no
 * context and this road prints only its console-only line. Its calls are
 * the gcm and gcm3 roads' stand-ins. */
