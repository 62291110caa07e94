import { render } from 'preact';
import { Root } from './app/Root';
import { connectBridge } from './lib/bridge';
import './styles/app.css';

connectBridge();

const root = document.getElementById('root');
if (root) render(<Root />, root);
