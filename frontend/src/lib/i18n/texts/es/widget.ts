// The floating widget.

import type { Texts } from '../types';
import type { en } from '../en/widget';

export const es: Texts<typeof en> = {
  'widget.close': 'Cerrar widget',
  'widget.stop': 'Detener',
  'widget.record': 'Grabar',
  'widget.paused': 'pausado',
  'widget.recording': 'grabando · mic + sistema',
  'widget.ready': 'listo',
  'widget.latestIdeas': 'tavrel · últimas ideas',
  'widget.openApp': 'abrir app',
  'widget.title': 'Widget de Sonvale',
};
