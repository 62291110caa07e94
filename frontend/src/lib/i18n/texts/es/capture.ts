// Audio capture.

import type { Texts } from '../types';
import type { en } from '../en/capture';

export const es: Texts<typeof en> = {
  'ar.noSystemAudio': 'El audio del sistema no está disponible. La grabación continúa solo con el micrófono.',
  'ar.noMic': 'El micrófono no está disponible. La grabación continúa solo con el audio del sistema.',
  'ar.noSources': 'La grabación se ha quedado sin fuentes de audio.',
  'ar.selectedMicGone': 'El micrófono seleccionado no está disponible; se usa el predeterminado:',
  'ar.mixerFailed': 'No se pudo preparar el mezclador de audio del sistema: {error}',
  'ar.systemFailed': 'Audio del sistema no disponible: {error}',
  'ar.captureStopped': 'La captura de audio se detuvo: {error}. Lo que ya se grabó se conserva.',
  'ar.noAccess': 'No se pudo acceder al micrófono ni al audio del sistema. Revisa los permisos.',
  'ar.micDisconnected': 'El micrófono se desconectó durante la grabación.',
  'ar.startFailed': 'No se pudo iniciar la grabación. {error}',
};
